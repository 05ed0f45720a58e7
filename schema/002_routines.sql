-- Ban store: the routines the service and the sweep call, their helpers, and
-- the allowlist functions. The rules are described at the top of 001_ban_store.sql.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 2) as qv_applied \gset
\if :qv_applied
\else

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

-- The advisory lock that ban reports take shared and allowlist additions
-- exclusive (tag 0x7177: apart from the writers' keys above).
create function allowlist_lock_key() returns bigint
language sql immutable parallel safe
as $$ select (29047::bigint << 48) | 1 $$;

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
  -- A new agent starts at the settled end of the log, with everything below it
  -- as its full sync: it holds nothing yet, so every active ban is due for it.
  v_start := action_log_settled_end();
  insert into agent as a (subject_dn, address, first_seen, last_seen,
                          version_major, version_minor, version_patch, cursor_id, sync_from, sync_to)
  values (p_subject_dn, p_address, p_seen, p_seen, p_major, p_minor, p_patch, v_start, 0, v_start)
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
  v_from bigint;
  v_to bigint;
  v_ban bigint;
  v_opened_by bigint;
  v_attempt integer := 0;
begin
  if p_network is null or p_jail is null or p_reported_at is null or p_agent is null or p_address is null then
    raise exception 'create_ban: network, jail, time, agent and address are required'
      using errcode = 'null_value_not_allowed';
  end if;
  -- Serializes with this agent's listings and confirmations (agent_settle).
  select a.cursor_id, a.sync_from, a.sync_to into v_cursor, v_from, v_to
    from agent a where a.id = p_agent for no key update;
  if not found then
    raise exception 'create_ban: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;

  -- An allowlist entry being added makes this report wait and then see it; one
  -- added while this report is in flight waits for it and lifts what it opened.
  perform pg_advisory_xact_lock_shared(allowlist_lock_key());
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
      -- The reporter's host holds the ban now.
      if assumed_held(v_ban, null, v_opened_by, p_agent, v_cursor, v_from, v_to) then
        delete from agent_ban k where k.agent_id = p_agent and k.ban_id = v_ban;
      else
        insert into agent_ban as k (agent_id, ban_id, held) values (p_agent, v_ban, true)
        on conflict (agent_id, ban_id) do update set held = true;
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

-- What agent p_agent's host is assumed to hold of ban (p_id, p_unban_id,
-- p_opened_by) when no agent_ban row says otherwise, given the agent's cursor
-- and full sync (p_from, p_to].
create function assumed_held(p_id bigint, p_unban_id bigint, p_opened_by bigint,
                             p_agent bigint, p_cursor bigint, p_from bigint, p_to bigint)
returns boolean
language sql immutable parallel safe
as $$
  select case
           when p_id > p_from and p_id <= p_to then false
           when p_id <= p_cursor then p_unban_id is null or p_unban_id > p_cursor
           else p_opened_by is not distinct from p_agent
         end
$$;

-- Whether the agent holds the active ban of (p_network, p_jail), if there is one:
-- then the unban of an older ban of that key is not due (the host keeps the key).
create function holds_active_ban(p_agent bigint, p_network inet, p_jail text,
                                 p_cursor bigint, p_from bigint, p_to bigint)
returns boolean
language sql stable
as $$
  select exists (
    select 1
      from ban b
      left join agent_ban k on k.agent_id = p_agent and k.ban_id = b.id
     where b.network = p_network and b.jail = p_jail and b.unban_id is null
       and coalesce(k.held, assumed_held(b.id, null, b.opened_by, p_agent, p_cursor, p_from, p_to)))
$$;

-- The actions due for an agent from its agent_ban rows (the bans whose belief a row
-- states), unordered.
create function due_from_rows(p_agent bigint, p_cursor bigint, p_from bigint, p_to bigint)
returns table (id bigint, action text, ip inet, jail text)
language sql stable
as $$
  select coalesce(b.unban_id, b.id),
         case when b.unban_id is null then 'ban' else 'unban' end,
         b.network,
         b.jail
    from agent_ban k
    join ban b on b.id = k.ban_id
   where k.agent_id = p_agent
     and case
           when b.unban_id is null then not k.held and (b.expires_at is null or b.expires_at > now())
           else k.held and not holds_active_ban(p_agent, b.network, b.jail, p_cursor, p_from, p_to)
         end
$$;

-- The actions due for each of the given agents, unordered: the one definition of a
-- listing, for one agent or for many at once. Reads only.
create function pending_actions(p_agents bigint[])
returns table (agent_id bigint, id bigint, action text, ip inet, jail text)
language sql stable
as $$
  with a as materialized (
    select g.id as agent, g.cursor_id as pos, g.sync_from as lo, g.sync_to as hi
      from agent g
     where g.id = any(p_agents)
  ), k as materialized (
    select k.agent_id, k.ban_id from agent_ban k join a on a.agent = k.agent_id
  )
  -- The bans a row is kept for.
  select a.agent, d.id, d.action, d.ip, d.jail
    from a cross join lateral due_from_rows(a.agent, a.pos, a.lo, a.hi) d
  union all
  -- The active bans of its full sync: not held.
  select a.agent, b.id, 'ban', b.network, b.jail
    from a
    join ban b on b.unban_id is null and b.id > a.lo and b.id <= a.hi
   where (b.expires_at is null or b.expires_at > now())
     and not exists (select 1 from k where k.agent_id = a.agent and k.ban_id = b.id)
  union all
  -- The active bans above its cursor: held if it opened them.
  select a.agent, b.id, 'ban', b.network, b.jail
    from a
    join ban b on b.unban_id is null and b.id > a.pos
   where b.opened_by is distinct from a.agent
     and (b.expires_at is null or b.expires_at > now())
     and not exists (select 1 from k where k.agent_id = a.agent and k.ban_id = b.id)
  union all
  -- The lifted bans whose unban is above its cursor, outside its full sync.
  select a.agent, b.unban_id, 'unban', b.network, b.jail
    from a
    join ban b on b.unban_id > a.pos
   where not (b.id > a.lo and b.id <= a.hi)
     and assumed_held(b.id, b.unban_id, b.opened_by, a.agent, a.pos, a.lo, a.hi)
     and not exists (select 1 from k where k.agent_id = a.agent and k.ban_id = b.id)
     and not holds_active_ban(a.agent, b.network, b.jail, a.pos, a.lo, a.hi)
$$;

-- The ids of an array as rows, planned as many (a confirmation's ids are joined by
-- hash, whether there are two or 100,000 of them).
create function id_set(p_ids bigint[]) returns setof bigint
language plpgsql immutable strict parallel safe rows 100000
as $$ begin return query select unnest(p_ids); end $$;

-- Moves the agent's position to the settled end of the log (and its full sync
-- past the highest of its bans it confirms, and past lifted ones above that) and
-- records what it confirms,
-- keeping an agent_ban row exactly where a belief differs from the assumption.
-- p_listing: called by a listing, with nothing confirmed; then it moves only
-- when no row has to be written, so a listing never changes a belief.
create function agent_settle(p_agent bigint, p_confirm bigint[], p_listing boolean)
returns void
language plpgsql volatile
-- The planner's cost guess for a full sync's confirmation would start JIT
-- compilation, which costs more than the pass itself.
set jit = off
set work_mem = '64MB'
as $$
#variable_conflict use_column
declare
  v_pos bigint;
  v_from bigint;
  v_to bigint;
  v_end bigint;
  v_new_pos bigint;
  v_new_from bigint;
  v_conf bigint[];
  v_put_ids bigint[];
  v_put_held boolean[];
  v_drop_ids bigint[];
begin
  select a.cursor_id, a.sync_from, a.sync_to into v_pos, v_from, v_to
    from agent a where a.id = p_agent for no key update;
  if not found then
    raise exception 'unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;

  -- Before the snapshot of the statements below. With no id handed out above the
  -- cursor, the cursor is the end (and the writers in flight need no look).
  if coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0) > v_pos then
    v_end := action_log_settled_end();
  else
    v_end := v_pos;
  end if;
  v_new_pos := greatest(v_pos, v_end);
  v_new_from := v_from;
  if v_from < v_to then
    if not p_listing then
      select coalesce(max(c.x), v_from) into v_new_from
        from (select x from unnest(p_confirm) as x
               where x > v_from and x <= v_to and exists (select 1 from ban b where b.id = x)
               order by x desc limit 1) c;
    end if;
    -- The lifted bans of the full sync below its next active one go with it.
    select coalesce(min(b.id) - 1, v_to) into v_new_from
      from ban b
     where b.unban_id is null and b.id > v_new_from and b.id <= v_to;
  end if;

  -- Nothing confirmed and nothing to move past: no belief and no assumption changes.
  if coalesce(cardinality(p_confirm), 0) = 0 and v_new_pos = v_pos and v_new_from = v_from then
    return;
  end if;

  -- Every ban whose belief or assumption may change, each once: the agent's rows;
  -- the bans leaving its full sync that the assumption would call held (active, or
  -- lifted above the new cursor); the bans the cursor passes; the bans outside all
  -- these whose unban the cursor passes and that were assumed held; and the confirmed
  -- bans not among them. One cached plan serves every call: it reads the confirmed
  -- ids as a set that may be large (id_set), so it joins them by hash (a full sync's
  -- confirmation joins 100,000), and the positions only bound index ranges.
  v_conf := array(select distinct x from unnest(p_confirm) as x where x is not null);
  with conf as materialized (
    select x from id_set(v_conf) as x
  ), k as materialized (
    select k.ban_id, k.held from agent_ban k where k.agent_id = p_agent
  ), s as materialized (
    select b.id, b.unban_id, b.opened_by
      from k join ban b on b.id = k.ban_id
    union all
    select b.id, null::bigint, b.opened_by   -- (from the index of active bans alone)
      from ban b
     where b.unban_id is null and b.id > v_from and b.id <= v_new_from
       and not exists (select 1 from k where k.ban_id = b.id)
    union all
    select b.id, b.unban_id, b.opened_by
      from ban b
     where b.unban_id > v_new_pos and b.id > v_from and b.id <= v_new_from
       and not exists (select 1 from k where k.ban_id = b.id)
    union all
    select b.id, b.unban_id, b.opened_by
      from ban b
     where b.id > v_pos and b.id <= v_new_pos
       and not exists (select 1 from k where k.ban_id = b.id)
    union all
    select b.id, b.unban_id, b.opened_by
      from ban b
     where b.unban_id > v_pos and b.unban_id <= v_new_pos
       and b.id <= v_pos and not (b.id > v_from and b.id <= v_to)
       and not exists (select 1 from k where k.ban_id = b.id)
  ), missing as (
    select x from conf
    except
    (select s.id from s union all select s.unban_id from s where s.unban_id is not null)
  ), t as (
    select s.id, s.unban_id, s.opened_by from s
    union all
    (select b.id, b.unban_id, b.opened_by from missing m join ban b on b.id = m.x
     union
     select b.id, b.unban_id, b.opened_by from missing m join ban b on b.unban_id = m.x)
  ), w as (
    select t.id,
           k.held as row_held,
           case
             when cu.x is not null then false   -- it applied the unban
             when cb.x is not null then true    -- it applied the ban
             else coalesce(k.held, assumed_held(t.id, t.unban_id, t.opened_by, p_agent, v_pos, v_from, v_to))
           end as belief,
           assumed_held(t.id, t.unban_id, t.opened_by, p_agent, v_new_pos, v_new_from, v_to) as assumed
      from t
      left join k on k.ban_id = t.id
      left join conf cb on cb.x = t.id
      left join conf cu on cu.x = t.unban_id
  )
  select array_agg(w.id) filter (where w.belief <> w.assumed and w.row_held is distinct from w.belief),
         array_agg(w.belief) filter (where w.belief <> w.assumed and w.row_held is distinct from w.belief),
         array_agg(w.id) filter (where w.belief = w.assumed and w.row_held is not null)
    into v_put_ids, v_put_held, v_drop_ids
    from w;

  if p_listing and v_put_ids is not null then
    return;
  end if;
  if v_drop_ids is not null then
    delete from agent_ban k where k.agent_id = p_agent and k.ban_id = any(v_drop_ids);
  end if;
  if v_put_ids is not null then
    insert into agent_ban as k (agent_id, ban_id, held)
    select p_agent, x.id, x.held from unnest(v_put_ids, v_put_held) as x(id, held)
    on conflict (agent_id, ban_id) do update set held = excluded.held;
  end if;
  if v_new_pos <> v_pos or v_new_from <> v_from then
    update agent a set cursor_id = v_new_pos, sync_from = v_new_from where a.id = p_agent;
  end if;
end
$$;

create function list_changes_for_agent(p_agent bigint)
returns table (id bigint, action text, ip inet, jail text)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_pos bigint;
  v_from bigint;
  v_to bigint;
  v_last bigint;
  v_jit text;
  v_mem text;
  v_listed bigint;
begin
  if p_agent is null then
    raise exception 'list_changes_for_agent: agent id is required' using errcode = 'null_value_not_allowed';
  end if;
  select a.cursor_id, a.sync_from, a.sync_to into v_pos, v_from, v_to from agent a where a.id = p_agent;
  if not found then
    raise exception 'list_changes_for_agent: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;
  -- No full sync left and no id handed out above the cursor: only its rows can
  -- hold something due (nothing at all, for an agent that is up to date).
  v_last := coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0);
  if v_from = v_to and v_last <= v_pos then
    return query select d.id, d.action, d.ip, d.jail from due_from_rows(p_agent, v_pos, v_from, v_to) d order by 1;
    return;
  end if;

  -- A long list would start JIT compilation, which costs more than the list, and a
  -- full sync sorts in memory: for this statement only. (Its plan does not depend on
  -- the agent's positions, which it reads itself, so the cached plan serves all.)
  v_jit := current_setting('jit');
  v_mem := current_setting('work_mem');
  perform set_config('jit', 'off', true);
  perform set_config('work_mem', '64MB', true);
  return query
    select p.id, p.action, p.ip, p.jail from pending_actions(array[p_agent]) p order by p.id;
  get diagnostics v_listed = row_count;
  perform set_config('jit', v_jit, true);
  perform set_config('work_mem', v_mem, true);

  -- Move the cursor (and the full sync) past what holds none of its actions; not worth
  -- trying when more was listed than its rows can account for (something above the
  -- cursor is due, so the cursor stays).
  if v_listed = 0 or v_listed <= (select count(*) from agent_ban k where k.agent_id = p_agent) then
    perform agent_settle(p_agent, null, true);
  end if;
end
$$;

create procedure confirm_actions(p_agent bigint, p_ids bigint[], p_confirmed_at timestamptz)
language plpgsql
as $$
begin
  if p_agent is null or p_confirmed_at is null then
    raise exception 'confirm_actions: agent id and time are required' using errcode = 'null_value_not_allowed';
  end if;
  perform agent_settle(p_agent, coalesce(p_ids, '{}'), false);
  update agent a set last_confirm_at = greatest(a.last_confirm_at, p_confirmed_at)
   where a.id = p_agent;
end
$$;

-- Deletes the history lifted or recorded before now() - p_older_than that no
-- agent may still be due, in batches of at most p_batch rows of a kind, each
-- committed on its own so that no lock is held for long. Returns what it
-- removed and the longest batch (the longest any of its locks was held). Call
-- it outside a transaction block:  call prune_history('90 days', 5000, null, null, null)
create procedure prune_history(
  p_older_than interval, p_batch integer,
  out removed_bans bigint, out removed_reports bigint, out longest_batch interval)
language plpgsql
as $$
declare
  v_horizon timestamptz;
  v_after bigint := 0;
  v_next bigint;
  v_done boolean;
  v_ids bigint[];
  v_lifts bigint[];
  v_started timestamptz;
  v_n bigint;
begin
  if p_older_than is null or p_older_than < interval '0' then
    raise exception 'prune_history: the age must be given and not negative' using errcode = 'invalid_parameter_value';
  end if;
  if p_batch is null or p_batch < 1 then
    raise exception 'prune_history: the batch size must be positive' using errcode = 'invalid_parameter_value';
  end if;
  removed_bans := 0;
  removed_reports := 0;
  longest_batch := interval '0';
  v_horizon := now() - p_older_than;

  -- Rows that refer to a ban no longer there (a confirmation that raced a prune).
  v_started := clock_timestamp();
  delete from agent_ban k where not exists (select 1 from ban b where b.id = k.ban_id);
  longest_batch := greatest(longest_batch, clock_timestamp() - v_started);
  commit;

  -- Lifted bans, oldest unban first; a ban that is still needed is passed over.
  loop
    v_started := clock_timestamp();
    with cand as (
      select b.id, b.unban_id, b.lifted_at, b.opened_by
        from ban b
       where b.unban_id > v_after
       order by b.unban_id
       limit p_batch
    )
    select max(c.unban_id),
           count(*) < p_batch or bool_or(c.lifted_at >= v_horizon),
           array_agg(c.id) filter (
             where c.lifted_at < v_horizon
               and not exists (select 1 from agent_ban k where k.ban_id = c.id and k.held)
               and not exists (select 1 from agent g
                                where g.cursor_id >= c.id and g.cursor_id < c.unban_id
                                  and not (c.id > g.sync_from and c.id <= g.sync_to))
               and not exists (select 1 from agent g where g.id = c.opened_by and g.cursor_id < c.unban_id))
      into v_next, v_done, v_ids
      from cand c;
    exit when v_next is null;
    v_after := v_next;
    if v_ids is not null then
      delete from agent_ban k where k.ban_id = any(v_ids);
      delete from report r where r.ban_id = any(v_ids);
      get diagnostics v_n = row_count;
      removed_reports := removed_reports + v_n;
      with d as (delete from ban b where b.id = any(v_ids) returning b.lifted_report)
      select array_agg(distinct d.lifted_report) filter (where d.lifted_report is not null) into v_lifts from d;
      removed_bans := removed_bans + coalesce(array_length(v_ids, 1), 0);
      -- The unban reports whose bans are all gone now.
      delete from report r
       where r.id = any(v_lifts)
         and not exists (select 1 from ban b where b.lifted_report = r.id);
      get diagnostics v_n = row_count;
      removed_reports := removed_reports + v_n;
    end if;
    longest_batch := greatest(longest_batch, clock_timestamp() - v_started);
    commit;
    exit when v_done;
  end loop;

  -- Reports of no ban (refused, expired, unmatched; unbans whose bans are gone).
  v_after := 0;
  loop
    v_started := clock_timestamp();
    with cand as (
      select r.id, r.recorded_at, r.ban_id
        from report r
       where r.id > v_after
       order by r.id
       limit p_batch
    ), d as (
      delete from report r
       using cand c
       where r.id = c.id and c.ban_id is null and c.recorded_at < v_horizon
         and not exists (select 1 from ban b where b.lifted_report = c.id)
      returning 1
    )
    select (select max(c.id) from cand c),
           (select count(*) < p_batch or bool_or(c.recorded_at >= v_horizon) from cand c),
           (select count(*) from d)
      into v_next, v_done, v_n;
    exit when v_next is null;
    v_after := v_next;
    removed_reports := removed_reports + v_n;
    longest_batch := greatest(longest_batch, clock_timestamp() - v_started);
    commit;
    exit when v_done;
  end loop;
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
  -- Waits for the ban reports in flight, and holds back new ones until commit.
  perform pg_advisory_xact_lock(allowlist_lock_key());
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
  'Records that the agent applied these actions: the id of a ban means it holds that ban '
  '(and so gets its unban if it is lifted), the id of an unban that it does not; other ids '
  'are ignored.';
comment on procedure prune_history(interval, integer) is
  'Deletes lifted bans and reports older than the age that no agent may still be due, in '
  'batches of the given size, each in its own transaction; returns the bans and reports '
  'removed and the longest batch. Call outside a transaction block.';
comment on function pending_actions(bigint[]) is
  'The actions due for each of the given agents, unordered (what listing returns, by id).';
comment on function create_unban_expired() is
  'Lifts every active ban whose expiry has passed; one unban id per lifted ban.';

insert into schema_version (version, name) values (2, '002_routines');
\endif
commit;
