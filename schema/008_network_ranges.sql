-- Reads of bans by network are btree ranges; the GiST index on the active bans'
-- networks is gone.
--
-- Ranges. In inet order (family first, then the bits of the shorter of the two
-- prefixes, then the prefix length, then the whole address) the networks equal to or
-- inside p are exactly those from network_range_lo(p) (p's network address, p's length)
-- to network_range_hi(p) (p's last address, full length); IPv4 and IPv6 never meet in
-- one range. The networks that contain p are, for each length l shorter than p's,
-- exactly those from p's network of length l with its host bits clear to the same with
-- its host bits set (network_supernets(p)), whatever host bits a stored value keeps. So
-- "network <<= p" is one range of a btree on network, and "network && p" that range plus
-- one per shorter length (at most 32 or 128 short probes). The reads below state their
-- ranges: a routine's statements may be planned with p as a parameter, and the planner
-- turns "<<= p" into a range only for a known p. The range of the networks inside p
-- keeps "<<= p" as its exact test; the ranges of those containing p carry no test of
-- their own (it would not depend on the length, so the planner would apply it to a pass
-- over every ban instead of probing the index once per length), and need none.
--
-- Each range is read from a btree led by network: all bans' (ban_by_network) or the
-- active bans' (network, jail) (ban_active_key), whichever the planner prices lower.
-- Planned for p as a parameter, the probes per shorter length are guessed at up to 1,000
-- lengths of tens of thousands of bans each, a guess that starts JIT compilation: half a
-- second for a read of about 2 ms at 600,000 bans. The routines that read those ranges
-- (bans_overlapping, allowlist_add) run without JIT.
--
-- Why the GiST went: the planner preferred it even for equality, where it is far
-- slower than a btree once many bans lie close together (a ban report's probe of its
-- active (network, jail), a batch of an import), and keeping it up cost a large share of
-- every insert into ban.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 8) as qv_applied \gset
\if :qv_applied
\else

create function network_range_lo(p inet) returns inet
language sql immutable parallel safe
as $$ select network(p)::inet $$;
comment on function network_range_lo(inet) is
  'The lowest inet value equal to or inside p: p''s network address with p''s prefix length.';

create function network_range_hi(p inet) returns inet
language sql immutable parallel safe
as $$ select set_masklen(broadcast(p), -1) $$;
comment on function network_range_hi(inet) is
  'The highest inet value equal to or inside p: p''s last address with the full prefix length.';

-- For each prefix length l shorter than p's, the inet range holding exactly the networks
-- of length l that contain p.
create function network_supernets(p inet) returns table (lo inet, hi inet)
language sql immutable parallel safe
as $$
  select network(set_masklen(p, l))::inet, broadcast(set_masklen(p, l))
    from generate_series(0, masklen(p) - 1) l
$$;

-- The active bans whose network overlaps p: equal to or inside it, or containing it.
create function active_bans_overlapping(p inet) returns setof bigint
language sql stable parallel safe
as $$
  select b.id
    from ban b
   where b.unban_id is null
     and b.network between network_range_lo(p) and network_range_hi(p) and b.network <<= p
  union all
  select b.id
    from network_supernets(p) s
    join ban b on b.unban_id is null and b.network between s.lo and s.hi
$$;

-- Every ban, active or lifted, whose network overlaps p (a network's history).
create or replace function bans_overlapping(p_network inet) returns setof bigint
language sql stable
set jit = off
as $$
  select b.id
    from ban b
   where b.network between network_range_lo(p_network) and network_range_hi(p_network)
     and b.network <<= p_network
  union all
  select b.id
    from network_supernets(p_network) s
    join ban b on b.network between s.lo and s.hi
$$;

-- One unban report of an agent or an operator: lifts every active ban equal to or inside
-- its network (after the IPv6 prefix policy), in every jail, locked in id order so that
-- concurrent unbans cannot deadlock. Returns the report and the unban ids, in ban order.
create or replace function lift_network(p_network inet, p_reported_at timestamptz, p_agent bigint,
                                        p_operator text, p_address text, p_description text,
                                        out report_id bigint, out unban_ids bigint[])
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_policy ban_policy;
  v_network inet;
  v_ids bigint[];
begin
  select * into v_policy from ban_policy;
  v_network := policy_network(p_network, v_policy);
  select array_agg(s.id order by s.id) into v_ids
    from (select b.id from ban b
           where b.unban_id is null
             and b.network between network_range_lo(v_network) and network_range_hi(v_network)
             and b.network <<= v_network
           order by b.id
             for update) s;
  insert into report (kind, outcome, agent_id, operator, address, reported_at, network, description)
  values ('unban', case when v_ids is null then 'unmatched' else 'lifted' end,
          p_agent, p_operator, p_address, p_reported_at, p_network, p_description)
  returning report.id into report_id;
  if v_ids is not null then
    unban_ids := array(select x from lift_bans(v_ids, p_agent, report_id,
                                               case when p_agent is null then 'operator' else 'unban' end) as x);
  end if;
end
$$;

create or replace function allowlist_add(p_network cidr, p_comment text) returns integer
language plpgsql volatile
set jit = off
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

drop index ban_active_network;

insert into schema_version (version, name) values (8, '008_network_ranges');
\endif
commit;
