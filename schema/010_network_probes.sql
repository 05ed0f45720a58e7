-- Reads by network that stay cheap to plan and keep their index ranges in every plan.
--
-- Networks containing p. One btree range per prefix length shorter than p's (the
-- ranges of 008's comment), each run as its own small statement by network_containers
-- and planned once per connection for any p. As one join of a generated series of
-- lengths with the bans, the planner guessed each length's range at a ninth of the
-- table (two inequalities with unknown bounds), and for a p it did not know, 1,000
-- lengths: a plan of millions of rows, which took JIT compilation (half a second),
-- parallel workers, and several milliseconds of planning on every call. A single range
-- with its bounds as parameters is guessed at a small share of the table, so an index
-- range is the plan however many bans there are. The function says it returns a few
-- rows, which is what a network's containers are; the networks equal to or inside p
-- stay one range in the caller's own statement. The unattached reports of a network's
-- history are read the same way (before, their per-length join was a hash join over
-- every such report, an unban's among them).
--
-- Listings in pages. The bans list and the export read page after page through one
-- prepared statement. The bans list's optional filters (state, jail, network) are
-- folded into each page's plan for its values: planned once for any values, the
-- network filter can use no index, and a page of the bans inside a /24 read every ban.
-- The export's position is a range of its own statement, so any plan starts there.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 10) as qv_applied \gset
\if :qv_applied
\else

-- The ids of the rows whose network contains p and is shorter than p: of the active
-- bans (p_of 'active'), of every ban ('bans'), or of the reports that opened no ban
-- ('reports').
create function network_containers(p inet, p_of text) returns setof bigint
language plpgsql stable strict parallel safe rows 4
set plan_cache_mode = force_generic_plan
as $$
declare
  v_lo inet;
  v_hi inet;
begin
  if p_of not in ('active', 'bans', 'reports') then
    raise exception 'network_containers: unknown rows %', p_of using errcode = 'invalid_parameter_value';
  end if;
  for l in 0 .. masklen(p) - 1 loop
    v_lo := network(set_masklen(p, l));
    v_hi := broadcast(set_masklen(p, l));
    if p_of = 'active' then
      return query select b.id from ban b where b.unban_id is null and b.network between v_lo and v_hi;
    elsif p_of = 'bans' then
      return query select b.id from ban b where b.network between v_lo and v_hi;
    else
      return query select r.id from report r where r.ban_id is null and r.network between v_lo and v_hi;
    end if;
  end loop;
end
$$;

create or replace function active_bans_overlapping(p inet) returns setof bigint
language sql stable parallel safe
as $$
  select b.id
    from ban b
   where b.unban_id is null
     and b.network between network_range_lo(p) and network_range_hi(p) and b.network <<= p
  union all
  select x from network_containers(p, 'active') x
$$;

create or replace function bans_overlapping(p_network inet) returns setof bigint
language sql stable
as $$
  select b.id
    from ban b
   where b.network between network_range_lo(p_network) and network_range_hi(p_network)
     and b.network <<= p_network
  union all
  select x from network_containers(p_network, 'bans') x
$$;

drop function network_supernets(inet);

-- As before, now compiled only when its cost calls for it (the setting that kept JIT
-- off is gone).
create or replace function allowlist_add(p_network cidr, p_comment text) returns integer
language plpgsql volatile
as $$
declare
  v_ids bigint[];
begin
  if p_network is null or p_comment is null or btrim(p_comment) = '' then
    raise exception 'allowlist_add: a network and a comment are required'
      using errcode = 'null_value_not_allowed';
  end if;
  -- Waits for the ban reports in flight, and holds back new ones until commit.
  perform pg_advisory_xact_lock(allowlist_lock_key());
  insert into allowlist (network, comment) values (p_network, p_comment)
  on conflict (network) do update set comment = excluded.comment;
  -- Active bans that a report could no longer open are lifted now.
  select array_agg(s.id order by s.id) into v_ids
    from (select b.id from ban b
           where b.id = any(array(select o from active_bans_overlapping(p_network) o))
             and b.unban_id is null
           order by b.id
             for update) s;
  if v_ids is null then
    return 0;
  end if;
  return (select count(*) from lift_bans(v_ids, null, null, 'allowlist'));
end
$$;

-- Every report about networks overlapping p_network: those of its bans (the unbans that
-- lifted them included), and those that opened no ban (refused, expired, unbans).
create or replace function address_reports(p_network inet)
returns table (id bigint, kind text, outcome text, reporter text, address text, reported_at timestamptz,
               network inet, jail text, expires_at timestamptz, description text, ban_id bigint)
language sql stable
as $$
  with bans as materialized (select x as id from bans_overlapping(p_network) x),
  r as (
    select r.id from report r join bans on r.ban_id = bans.id
    union
    select b.lifted_report from ban b join bans on b.id = bans.id where b.lifted_report is not null
    union
    select r.id
      from report r
     where r.ban_id is null
       and r.network between network_range_lo(p_network) and network_range_hi(p_network)
       and r.network <<= p_network
    union
    select x from network_containers(p_network, 'reports') x
  )
  select x.id, x.kind, x.outcome, coalesce('operator ' || x.operator, agent_name(x.agent_id)), x.address,
         x.reported_at, x.network, x.jail, x.expires_at, x.description, x.ban_id
    from report x join r on r.id = x.id
   order by x.id
$$;

-- Bans in id order after p_after: the active ones (not yet expired), or all; optionally
-- of one jail and inside one network. Each call is planned for its values (see above).
create or replace function ban_list(p_state text, p_jail text, p_within inet, p_after bigint, p_limit integer)
returns table (id bigint, network inet, jail text, opened_at timestamptz, opened_by text,
               expires_at timestamptz, state text, lifted_at timestamptz, lifted_by text, lift_reason text)
language plpgsql stable
set plan_cache_mode = force_custom_plan
as $$
#variable_conflict use_column
begin
  return query
  select b.id, b.network, b.jail, b.opened_at, ban_opener(b.id, b.opened_by, b.opened_import),
         b.expires_at,
         case when b.unban_id is not null then 'lifted'
              when b.expires_at <= now() then 'expired' else 'active' end,
         b.lifted_at, ban_lifter(b.lift_reason, b.lifted_by, b.lifted_report),
         case b.lift_reason when 'expired' then 'sweep' else b.lift_reason end
    from ban b
   where b.id > p_after
     and (p_state = 'all' or (b.unban_id is null and (b.expires_at is null or b.expires_at > now())))
     and (p_jail is null or b.jail = p_jail)
     and (p_within is null or b.network <<= p_within)
   order by b.id
   limit p_limit;
end
$$;

-- The distinct networks of the active bans, in inet order after p_after (for export).
create or replace function active_networks(p_after inet, p_limit integer) returns setof inet
language plpgsql stable
as $$
begin
  if p_after is null then
    return query
    select distinct b.network from ban b
     where b.unban_id is null and (b.expires_at is null or b.expires_at > now())
     order by b.network limit p_limit;
  else
    return query
    select distinct b.network from ban b
     where b.unban_id is null and (b.expires_at is null or b.expires_at > now()) and b.network > p_after
     order by b.network limit p_limit;
  end if;
end
$$;

insert into schema_version (version, name) values (10, '010_network_probes');
\endif
commit;
