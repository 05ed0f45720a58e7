-- Ban store: the routines the service and the sweep call, their helpers, and
-- the allowlist functions. The rules are described at the top of 001_ban_store.sql.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 2) as qv_applied \gset
\if :qv_applied
\else

-- How long after a lift an agent that listed the ban (and never confirmed it)
-- can still confirm it and so receive the unban, when it confirms nothing else
-- meanwhile. Confirming a later action settles the lifted ban at once.
create function late_confirm_window() returns interval
language sql immutable parallel safe
as $$ select interval '15 minutes' $$;

-- Advisory-lock keys of writers in flight: tag 0x7176 in the top 16 bits,
-- then the action-log position the writer read before taking its first id.
create function action_lock_key(p_position bigint) returns bigint
language sql immutable parallel safe
as $$ select (29046::bigint << 48) | p_position $$;

-- Called by every writer before its first nextval('action_id_seq'): announces
-- that this transaction will commit ids above the position it read.
create function reserve_action_ids() returns void
language plpgsql volatile
as $$
declare
  v_last bigint;
begin
  if current_setting('quorvane.action_ids_xact', true) is not distinct from pg_current_xact_id()::text then
    return;
  end if;
  v_last := coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0);
  perform pg_advisory_xact_lock_shared(action_lock_key(v_last));
  perform set_config('quorvane.action_ids_xact', pg_current_xact_id()::text, true);
end
$$;

-- The highest action id a cursor may move to now: every id at or below it is
-- committed or rolled back for good. The sequence is read before the writers
-- in flight, and the caller reads the log only afterwards (in a later statement).
create function action_log_settled_end() returns bigint
language plpgsql volatile
as $$
declare
  v_last bigint;
  v_held bigint;
begin
  v_last := coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0);
  select min(((l.classid::bigint & 65535) << 32) | l.objid::bigint)
    into v_held
    from pg_locks l
   where l.locktype = 'advisory'
     and l.objsubid = 1
     and l.database = (select d.oid from pg_database d where d.datname = current_database())
     and (l.classid::bigint >> 16) = 29046
     and l.pid is distinct from pg_backend_pid();
  return least(v_last, v_held);
end
$$;

create function create_or_update_agent(
  p_subject_dn text, p_address text, p_seen timestamptz,
  p_major integer, p_minor integer, p_patch integer,
  out id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_start bigint;
begin
  if p_subject_dn is null or p_address is null or p_seen is null then
    raise exception 'create_or_update_agent: subject, address and time are required'
      using errcode = 'null_value_not_allowed';
  end if;
  if num_nulls(p_major, p_minor, p_patch) not in (0, 3) then
    raise exception 'create_or_update_agent: version must be complete or absent'
      using errcode = 'invalid_parameter_value';
  end if;
  -- A request older than the last one seen refreshes nothing but keeps its id.
  update agent a
     set last_seen     = greatest(a.last_seen, p_seen),
         address       = case when p_seen >= a.last_seen then p_address else a.address end,
         version_major = case when p_seen >= a.last_seen and p_major is not null then p_major else a.version_major end,
         version_minor = case when p_seen >= a.last_seen and p_major is not null then p_minor else a.version_minor end,
         version_patch = case when p_seen >= a.last_seen and p_major is not null then p_patch else a.version_patch end
   where a.subject_dn = p_subject_dn
  returning a.id into id;
  if found then
    return;
  end if;
  -- A new agent starts at the settled end of the log with its floor there too:
  -- it holds nothing yet, so every active ban is pending for it.
  v_start := action_log_settled_end();
  insert into agent as a (subject_dn, address, first_seen, last_seen,
                          version_major, version_minor, version_patch, cursor_id, floor_id)
  values (p_subject_dn, p_address, p_seen, p_seen, p_major, p_minor, p_patch, v_start, v_start)
  on conflict (subject_dn) do update
     set last_seen     = greatest(a.last_seen, excluded.last_seen),
         address       = case when excluded.last_seen >= a.last_seen then excluded.address else a.address end,
         version_major = case when excluded.last_seen >= a.last_seen and excluded.version_major is not null
                              then excluded.version_major else a.version_major end,
         version_minor = case when excluded.last_seen >= a.last_seen and excluded.version_major is not null
                              then excluded.version_minor else a.version_minor end,
         version_patch = case when excluded.last_seen >= a.last_seen and excluded.version_major is not null
                              then excluded.version_patch else a.version_patch end
  returning a.id into id;
end
$$;

-- Lifts the given bans, which the caller has locked; one unban id per ban lifted.
create function lift_bans(p_ids bigint[], p_by bigint, p_report bigint, p_reason text)
returns setof bigint
language plpgsql volatile
as $$
begin
  perform reserve_action_ids();
  -- Unban ids follow the order of the bans.
  return query
    update ban b
       set unban_id = n.unban_id,
           lifted_at = now(),
           lifted_by = p_by,
           lifted_report = p_report,
           lift_reason = p_reason
      from (select x.id, nextval('action_id_seq') as unban_id
              from (select distinct y.id from unnest(p_ids) as y(id) order by y.id) x) n
     where b.id = n.id and b.unban_id is null
    returning b.unban_id;
end
$$;

create function create_ban(
  p_network inet, p_jail text, p_reported_at timestamptz, p_expires_at timestamptz,
  p_agent bigint, p_address text, p_description text)
returns table (ban_id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_cursor bigint;
  v_floor bigint;
  v_ban bigint;
  v_opened_by bigint;
  v_attempt integer := 0;
begin
  if p_network is null or p_jail is null or p_reported_at is null or p_agent is null or p_address is null then
    raise exception 'create_ban: network, jail, time, agent and address are required'
      using errcode = 'null_value_not_allowed';
  end if;
  -- Serializes with this agent's confirmations (agent_advance).
  select a.cursor_id, a.floor_id into v_cursor, v_floor
    from agent a where a.id = p_agent for no key update;
  if not found then
    raise exception 'create_ban: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;

  if exists (select 1 from allowlist w where w.network && p_network) then
    insert into report (kind, outcome, agent_id, address, reported_at, network, jail, expires_at, description)
    values ('ban', 'refused', p_agent, p_address, p_reported_at, p_network, p_jail, p_expires_at, p_description);
    return;
  end if;
  if p_expires_at <= p_reported_at then
    insert into report (kind, outcome, agent_id, address, reported_at, network, jail, expires_at, description)
    values ('ban', 'expired', p_agent, p_address, p_reported_at, p_network, p_jail, p_expires_at, p_description);
    return;
  end if;

  loop
    v_attempt := v_attempt + 1;
    -- An active ban of (network, jail): join it. Waits for a lift in flight,
    -- after which the row no longer matches and a new ban is opened.
    select b.id, b.opened_by into v_ban, v_opened_by
      from ban b
     where b.network = p_network and b.jail = p_jail and b.unban_id is null
       for update;
    if found then
      update ban b
         set expires_at = case when b.expires_at is null or p_expires_at is null then null
                               else greatest(b.expires_at, p_expires_at) end,
             last_report_at = greatest(b.last_report_at, p_reported_at)
       where b.id = v_ban;
      -- The reporter holds the ban now: its pending "ban" goes away.
      if v_opened_by <> p_agent and not (v_ban > v_floor and v_ban <= v_cursor) then
        insert into agent_ack (agent_id, action_id) values (p_agent, v_ban) on conflict do nothing;
      end if;
      insert into report (kind, outcome, agent_id, address, reported_at, network, jail, expires_at, description, ban_id)
      values ('ban', 'joined', p_agent, p_address, p_reported_at, p_network, p_jail, p_expires_at, p_description, v_ban);
      ban_id := v_ban;
      return next;
      return;
    end if;

    perform reserve_action_ids();
    insert into ban (id, network, jail, opened_by, expires_at, last_report_at)
    values (nextval('action_id_seq'), p_network, p_jail, p_agent, p_expires_at, p_reported_at)
    on conflict (network, jail) where unban_id is null do nothing
    returning ban.id into v_ban;
    if v_ban is not null then
      insert into report (kind, outcome, agent_id, address, reported_at, network, jail, expires_at, description, ban_id)
      values ('ban', 'opened', p_agent, p_address, p_reported_at, p_network, p_jail, p_expires_at, p_description, v_ban);
      ban_id := v_ban;
      return next;
      return;
    end if;
    -- Another transaction opened it meanwhile (and has committed): join it.
    if v_attempt >= 5 then
      raise exception 'create_ban: (%, %) keeps changing under concurrent reports', p_network, p_jail
        using errcode = 'serialization_failure';
    end if;
  end loop;
end
$$;

create function create_unban(p_network inet, p_reported_at timestamptz, p_agent bigint, p_address text)
returns table (unban_id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_ids bigint[];
  v_report bigint;
begin
  if p_network is null or p_reported_at is null or p_agent is null or p_address is null then
    raise exception 'create_unban: network, time, agent and address are required'
      using errcode = 'null_value_not_allowed';
  end if;
  if not exists (select 1 from agent a where a.id = p_agent) then
    raise exception 'create_unban: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;
  -- Every active ban equal to or inside the network, in every jail; locked in
  -- id order so concurrent unbans cannot deadlock.
  select array_agg(s.id order by s.id) into v_ids
    from (select b.id from ban b
           where b.unban_id is null and b.network <<= p_network
           order by b.id
             for update) s;
  insert into report (kind, outcome, agent_id, address, reported_at, network)
  values ('unban', case when v_ids is null then 'unmatched' else 'lifted' end,
          p_agent, p_address, p_reported_at, p_network)
  returning report.id into v_report;
  if v_ids is null then
    return;
  end if;
  return query select x from lift_bans(v_ids, p_agent, v_report, 'unban') as x;
end
$$;

create function create_unban_expired()
returns table (unban_id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_ids bigint[];
begin
  -- Bans locked by another sweep (or a report in flight) are left to it.
  select array_agg(s.id order by s.id) into v_ids
    from (select b.id from ban b
           where b.unban_id is null and b.expires_at <= now()
           order by b.id
             for update skip locked) s;
  if v_ids is null then
    return;
  end if;
  return query select x from lift_bans(v_ids, null, null, 'expired') as x;
end
$$;

-- Acks what the agent confirms (p_confirm) and moves its cursor and floor as
-- far as the rules allow. p_listing: called from a listing, with nothing to
-- confirm; then a lifted ban the agent never held blocks the cursor until
-- late_confirm_window() has passed, and the floor stays.
create function agent_advance(p_agent bigint, p_confirm bigint[], p_listing boolean)
returns void
language plpgsql volatile
-- The planner's cost guess for a full-sync confirmation would start JIT
-- compilation, which costs more than the pass itself.
set jit = off
-- Plans made for the actual sizes (a full sync's confirmation joins 100,000 ids).
set plan_cache_mode = force_custom_plan
set work_mem = '64MB'
as $$
#variable_conflict use_column
declare
  v_cursor bigint;
  v_floor bigint;
  v_end bigint;
  v_block bigint;
  v_iv_lo bigint[];
  v_iv_hi bigint[];
  v_floor_max bigint;
  v_fl_lo bigint[];
  v_fl_hi bigint[];
  v_acks bigint[];
  v_new_cursor bigint;
  v_new_floor bigint;
  v_moved boolean;
  i integer;
begin
  select a.cursor_id, a.floor_id into v_cursor, v_floor
    from agent a where a.id = p_agent for no key update;
  if not found then
    raise exception 'unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;

  -- Before the snapshot of the statement below.
  v_end := action_log_settled_end();

  -- One pass over the bans not settled for the agent: active bans above the
  -- cursor or in the floor region (index only), and lifted bans whose unban is
  -- above the cursor; confirmations and acks joined by hash.
  with conf as materialized (
    select distinct x as id from unnest(p_confirm) as x where x is not null
  ), acked as materialized (
    select k.action_id as id from agent_ack k where k.agent_id = p_agent
  ), active as (
    select v.id,
           v.opened_by = p_agent or ak.id is not null as held0,
           cf.id is not null as conf
      from (select b.id, b.opened_by from ban b where b.unban_id is null and b.id > v_cursor
            union all
            select b.id, b.opened_by from ban b where b.unban_id is null and b.id <= v_floor and not p_listing) v
      left join acked ak on ak.id = v.id
      left join conf cf on cf.id = v.id
  ), lifted as (
    select h.*,
           h.held0 or h.conf_ban as held,
           case when (h.held0 or h.conf_ban) and h.lifted_by is distinct from p_agent and not h.acked_unban
                then not exists (
                       select 1 from ban b2
                        where b2.network = h.network and b2.jail = h.jail and b2.unban_id is null
                          and (b2.opened_by = p_agent
                               or (b2.id > v_floor and b2.id <= v_cursor)
                               or b2.id in (select id from acked)
                               or b2.id in (select id from conf)))
                else false
           end as unban_due
      from (select b.id, b.unban_id, b.network, b.jail, b.lifted_by, b.lifted_at,
                   b.opened_by = p_agent or ab.id is not null or (b.id > v_floor and b.id <= v_cursor) as held0,
                   cb.id is not null as conf_ban,
                   cu.id is not null as conf_unban,
                   au.id is not null as acked_unban
              from ban b
              left join acked ab on ab.id = b.id
              left join conf cb on cb.id = b.id
              left join acked au on au.id = b.unban_id
              left join conf cu on cu.id = b.unban_id
             where b.unban_id > v_cursor) h
  )
  select
    least(a.block, l.block), l.iv_lo, l.iv_hi, a.floor_max, l.fl_lo, l.fl_hi, a.acks || l.acks
  into v_block, v_iv_lo, v_iv_hi, v_floor_max, v_fl_lo, v_fl_hi, v_acks
  from (select
          -- pending, or expired and not held: the cursor stops below it
          min(t.id) filter (where t.id > v_cursor and not (t.held0 or t.conf)) as block,
          -- the floor keeps the last ban of its region that is not held
          max(t.id) filter (where t.id <= v_floor and not (t.held0 or t.conf)) as floor_max,
          array_agg(t.id) filter (where t.conf and not t.held0) as acks
          from active t) a,
       (select
          min(case
                when u.unban_due and not u.conf_unban then u.unban_id
                when p_listing and not u.held and u.id > v_cursor
                     and u.lifted_at > now() - late_confirm_window() then u.id
              end) as block,
          array_agg(u.id order by u.id) filter (where not u.held and u.id > v_cursor) as iv_lo,
          array_agg(u.unban_id order by u.id) filter (where not u.held and u.id > v_cursor) as iv_hi,
          array_agg(u.id) filter (where not u.held and u.id <= v_floor) as fl_lo,
          array_agg(u.unban_id) filter (where not u.held and u.id <= v_floor) as fl_hi,
          array_agg(u.id) filter (where u.conf_ban and not u.held0)
            || array_agg(u.unban_id) filter (where u.unban_due and u.conf_unban) as acks
          from lifted u) l;

  -- The cursor stops below the first action still blocking, and never inside
  -- the span between a lifted ban the agent never held and its unban.
  v_new_cursor := greatest(v_cursor, least(v_block - 1, v_end));
  loop
    v_moved := false;
    for i in 1 .. coalesce(array_length(v_iv_lo, 1), 0) loop
      if v_iv_lo[i] <= v_new_cursor and v_iv_hi[i] > v_new_cursor then
        v_new_cursor := v_iv_lo[i] - 1;
        v_moved := true;
      end if;
    end loop;
    exit when not v_moved;
  end loop;

  -- The floor drops to the last ban of its region that is not settled (active
  -- and not held, or lifted, not held, with its unban still ahead): every ban
  -- above it then follows the rule of the region behind the cursor.
  if p_listing or v_floor = 0 then
    v_new_floor := v_floor;
  else
    for i in 1 .. coalesce(array_length(v_fl_lo, 1), 0) loop
      if v_fl_hi[i] > v_new_cursor then
        v_floor_max := greatest(v_floor_max, v_fl_lo[i]);
      end if;
    end loop;
    v_new_floor := coalesce(v_floor_max, 0);
  end if;

  if v_acks is not null then
    insert into agent_ack (agent_id, action_id)
    select p_agent, x from unnest(v_acks) as x
     where x <= v_new_floor or x > v_new_cursor
    on conflict do nothing;
  end if;
  if v_new_cursor <> v_cursor or v_new_floor <> v_floor then
    delete from agent_ack k
     where k.agent_id = p_agent and k.action_id > v_new_floor and k.action_id <= v_new_cursor;
    update agent a set cursor_id = v_new_cursor, floor_id = v_new_floor where a.id = p_agent;
  end if;
end
$$;

create function list_changes_for_agent(p_agent bigint)
returns table (id bigint, action text, ip inet, jail text)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_cursor bigint;
  v_floor bigint;
  v_first bigint;
  v_pass boolean;
  v_jit text;
begin
  if p_agent is null then
    raise exception 'list_changes_for_agent: agent id is required' using errcode = 'null_value_not_allowed';
  end if;
  select a.cursor_id, a.floor_id into v_cursor, v_floor from agent a where a.id = p_agent;
  if not found then
    raise exception 'list_changes_for_agent: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;
  -- Up to date: no id was handed out above the cursor since it last moved.
  if v_floor = 0 and coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0) <= v_cursor then
    return;
  end if;
  v_first := least((select min(b.id) from ban b where b.unban_id is null and b.id > v_cursor),
                   (select min(b.unban_id) from ban b where b.unban_id > v_cursor));
  if v_first is null and v_floor = 0 then
    return;                                   -- nothing above the cursor
  end if;

  if v_first is not null then
    -- When the first action above the cursor is not pending for this agent
    -- (its own ban, an unban it reported, ...), move the cursor past what it can.
    select case
             when b.id = v_first and b.unban_id is null then
               b.opened_by = p_agent
               or exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.id)
             when b.id = v_first then
               b.opened_by = p_agent
               or exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.id)
               or b.lifted_at <= now() - late_confirm_window()
             else
               not (b.lifted_by is distinct from p_agent
                    and (b.opened_by = p_agent
                         or (b.id > v_floor and b.id <= v_cursor)
                         or exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.id))
                    and not exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.unban_id))
           end
      into v_pass
      from ban b
     where b.id = v_first or b.unban_id = v_first;
    if v_pass then
      perform agent_advance(p_agent, null, true);
      select a.cursor_id, a.floor_id into v_cursor, v_floor from agent a where a.id = p_agent;
    end if;
  end if;

  -- A long list would start JIT compilation, which costs more than the list:
  -- off for these statements only (restored below).
  v_jit := current_setting('jit');
  perform set_config('jit', 'off', true);
  -- Every id of the floor region is below every id above the cursor, so the
  -- two parts come out in id order one after the other.
  if v_floor > 0 then
    -- "ban" of the floor region (a full sync): active, not expired, not acked.
    return query
      select b.id, 'ban'::text, b.network, b.jail
        from ban b
       where b.unban_id is null and b.id <= v_floor
         and (b.expires_at is null or b.expires_at > now())
         and b.opened_by <> p_agent
         and not exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.id)
       order by b.id;
  end if;
  if v_first is not null then
    return query
    select p.id, p.action, p.ip, p.jail
      from (
        -- "ban": active, not expired, above the cursor, not held
        select b.id, 'ban'::text as action, b.network as ip, b.jail
          from ban b
         where b.unban_id is null and b.id > v_cursor
           and (b.expires_at is null or b.expires_at > now())
           and b.opened_by <> p_agent
           and not exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.id)
        union all
        -- "unban": of a ban the agent holds, not its own unban, not confirmed,
        -- and the agent does not hold the active re-ban of the same key
        select b.unban_id, 'unban'::text, b.network, b.jail
          from ban b
         where b.unban_id > v_cursor
           and b.lifted_by is distinct from p_agent
           and (b.opened_by = p_agent
                or (b.id > v_floor and b.id <= v_cursor)
                or exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.id))
           and not exists (select 1 from agent_ack k where k.agent_id = p_agent and k.action_id = b.unban_id)
           and not exists (
                 select 1 from ban b2
                  where b2.network = b.network and b2.jail = b.jail and b2.unban_id is null
                    and (b2.opened_by = p_agent
                         or (b2.id > v_floor and b2.id <= v_cursor)
                         or exists (select 1 from agent_ack k
                                     where k.agent_id = p_agent and k.action_id = b2.id)))
      ) p
     order by p.id;
  end if;
  perform set_config('jit', v_jit, true);
end
$$;

create procedure confirm_actions(p_agent bigint, p_ids bigint[], p_confirmed_at timestamptz)
language plpgsql
as $$
begin
  if p_agent is null or p_confirmed_at is null then
    raise exception 'confirm_actions: agent id and time are required' using errcode = 'null_value_not_allowed';
  end if;
  perform agent_advance(p_agent, coalesce(p_ids, '{}'), false);
  update agent a set last_confirm_at = greatest(a.last_confirm_at, p_confirmed_at)
   where a.id = p_agent;
end
$$;

-- Allowlist management.
create function allowlist_add(p_network cidr, p_comment text) returns integer
language plpgsql volatile
as $$
declare
  v_ids bigint[];
begin
  if p_network is null or p_comment is null or btrim(p_comment) = '' then
    raise exception 'allowlist_add: a network and a comment are required'
      using errcode = 'null_value_not_allowed';
  end if;
  insert into allowlist (network, comment) values (p_network, p_comment)
  on conflict (network) do update set comment = excluded.comment;
  -- Active bans that a report could no longer open are lifted now.
  select array_agg(s.id order by s.id) into v_ids
    from (select b.id from ban b
           where b.unban_id is null and b.network && p_network
           order by b.id
             for update) s;
  if v_ids is null then
    return 0;
  end if;
  return (select count(*) from lift_bans(v_ids, null, null, 'allowlist'));
end
$$;
comment on function allowlist_add(cidr, text) is
  'Adds (or re-comments) an allowlist entry and lifts every active ban inside it or '
  'containing it, with unbans for the agents that hold them. Returns the number lifted.';

create function allowlist_remove(p_network cidr) returns boolean
language sql volatile
as $$
  with d as (delete from allowlist w where w.network = p_network returning 1)
  select exists (select 1 from d)
$$;
comment on function allowlist_remove(cidr) is
  'Removes the allowlist entry for exactly this network; true if there was one. '
  'Bans lifted when it was added stay lifted.';

create function allowlist_list()
returns table (network cidr, comment text, added_at timestamptz, added_by text)
language sql stable
as $$
  select w.network, w.comment, w.added_at, w.added_by from allowlist w order by w.network
$$;
comment on function allowlist_list() is 'The allowlist entries, ordered by network.';

comment on function create_or_update_agent(text, text, timestamptz, integer, integer, integer) is
  'Registers or refreshes the agent with this certificate subject; returns its id.';
comment on function create_ban(inet, text, timestamptz, timestamptz, bigint, text, text) is
  'Records a ban report; returns the ban it opened or joined, or no row when refused '
  '(allowlist) or already expired.';
comment on function create_unban(inet, timestamptz, bigint, text) is
  'Records an unban report and lifts every active ban equal to or inside the network, '
  'in every jail; one unban id per lifted ban.';
comment on function list_changes_for_agent(bigint) is
  'The actions the agent still has to apply, in id order.';
comment on procedure confirm_actions(bigint, bigint[], timestamptz) is
  'Records that the agent applied these actions; ids not pending for it are ignored.';
comment on function create_unban_expired() is
  'Lifts every active ban whose expiry has passed; one unban id per lifted ban.';

insert into schema_version (version, name) values (2, '002_routines');
\endif
commit;
