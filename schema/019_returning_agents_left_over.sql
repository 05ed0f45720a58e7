-- Waiting agents that come back together: a wake's returns run no statement for the
-- requests that are left to be done one by one when there are none.
--
-- After the short way, the requests it did not do (an agent that comes more than once,
-- or whose confirmation the short way refused) were picked by a statement that probed
-- every request's agent again and looked each confirming one up among the agents the
-- short way had done, even when every agent came once and the short way took every
-- confirmation, as after a wake. It now runs only when some request is left: a count of
-- the requests that confirm against the agents the short way did tells.
--
-- The rule, the steps and everything the call writes and returns are as before.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 19) as qv_applied \gset
\if :qv_applied
\else

create or replace function list_changes_for_returning_agents(p_seen timestamptz, p_requests jsonb)
returns table (request integer, agent_id bigint, id bigint, action text, ip inet, jail text)
language plpgsql volatile
set plan_cache_mode = force_generic_plan
as $$
#variable_conflict use_column
declare
  v_reqs returning_request[];
  v_start bigint;
  v_seq bigint;
  v_short returning_confirmation[];
  v_short_n integer[];
  v_short_e bigint[];
  v_cur bigint[];
  v_once bigint[];
  v_known bigint[];
  v_known_dns text[];
  v_raced text[];
  r record;
  v_alone boolean;
  v_agent bigint;
begin
  if p_seen is null or p_requests is null then
    raise exception 'list_changes_for_returning_agents: time and requests are required'
      using errcode = 'null_value_not_allowed';
  end if;
  if jsonb_typeof(p_requests) <> 'array' then
    raise exception 'list_changes_for_returning_agents: requests must be a JSON array'
      using errcode = 'invalid_parameter_value';
  end if;
  select array_agg(row(q.n, q.dn, q.address, q.major, q.minor, q.patch, q.confirm, q.times)::returning_request
                   order by q.n)
    into v_reqs
    from (select p.*, count(*) over (partition by p.dn)::integer as times
            from (select x.n::integer as n,
                         x.e ->> 'dn' as dn,
                         x.e ->> 'address' as address,
                         (x.e -> 'version' ->> 0)::integer as major,
                         (x.e -> 'version' ->> 1)::integer as minor,
                         (x.e -> 'version' ->> 2)::integer as patch,
                         case when jsonb_typeof(x.e -> 'confirm') = 'array'
                              then array(select c::bigint from jsonb_array_elements_text(x.e -> 'confirm') as c)
                         end as confirm
                    from jsonb_array_elements(p_requests) with ordinality as x(e, n)) p) q;
  if v_reqs is null then
    return;
  end if;
  -- As create_or_update_agent checks each registration.
  if exists (select 1 from unnest(v_reqs) q where q.dn is null or q.address is null) then
    raise exception 'create_or_update_agent: subject, address and time are required'
      using errcode = 'null_value_not_allowed';
  end if;
  if exists (select 1 from unnest(v_reqs) q where num_nulls(q.major, q.minor, q.patch) not in (0, 3)) then
    raise exception 'create_or_update_agent: version must be complete or absent'
      using errcode = 'invalid_parameter_value';
  end if;

  -- A call of one or two requests (an idle fleet's, whose waits end one at a time) is
  -- done request by request, as in step 5: the set steps' dozen statements would cost
  -- more than they save.
  v_alone := cardinality(v_reqs) < 3;
  if not v_alone then
    -- 1. The batch's agents that exist, locked in id order.
    select array_agg(l.id order by l.id), array_agg(l.subject_dn order by l.id) into v_known, v_known_dns
      from (select x.id
              from (select (select g.id from agent g where g.subject_dn = q.dn) as id
                      from unnest(v_reqs) q offset 0) x
             where x.id is not null
             group by x.id
             order by x.id) x
     cross join lateral (select a.id, a.subject_dn from agent a where a.id = x.id for no key update) l;

    -- 2. Newcomers, by subject, each with its first request's address and version. One
    -- that another transaction registers meanwhile is left to create_or_update_agent, which
    -- then refreshes it as any registration does (the insert waited for that transaction).
    if exists (select 1 from unnest(v_reqs) q where q.dn not in (select unnest(coalesce(v_known_dns, '{}')))) then
      v_start := action_log_settled_end();
      with f as (
        select distinct on (q.dn) q.dn, q.address, q.major, q.minor, q.patch
          from unnest(v_reqs) q
         where q.dn not in (select unnest(coalesce(v_known_dns, '{}')))
         order by q.dn, q.n
      ), ins as (
        insert into agent as a (subject_dn, address, first_seen, last_seen,
                                version_major, version_minor, version_patch, cursor_id, sync_from, sync_to)
        select f.dn, f.address, p_seen, p_seen, f.major, f.minor, f.patch, v_start, 0, v_start
          from f
         order by f.dn collate "C"
        on conflict (subject_dn) do nothing
        returning a.subject_dn
      )
      select array_agg(f.dn) into v_raced
        from f
       where f.dn not in (select ins.subject_dn from ins);
      perform create_or_update_agent(f.dn, f.address, p_seen, f.major, f.minor, f.patch)
         from (select distinct on (q.dn) q.dn, q.address, q.major, q.minor, q.patch
                 from unnest(v_reqs) q
                where q.dn = any(coalesce(v_raced, '{}'))
                order by q.dn, q.n) f
        order by f.dn collate "C";
    end if;

    -- 3. The short way, for each agent that comes once and confirms (agent_confirm_next,
    -- whose comment explains the rule): no full sync left, at most 100 ids beyond those it
    -- confirms; its cursor moves to the highest position E, not above the first id of its
    -- range that this statement does not see, at which every ban whose belief may change
    -- is believed as E implies. The range's bans and the ids not seen are read once for
    -- the whole batch. Read before the snapshot of the statement, which must see every id
    -- up to it that is committed.
    -- (Nothing to decide when no agent that comes once confirms: an idle fleet's returns.)
    if exists (select 1 from unnest(v_reqs) q where q.times = 1 and q.confirm is not null) then
    v_seq := coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0);
    with c as materialized (
      select g.id as agent, q.n, g.cursor_id as pos, g.sync_from as lo, g.sync_to as hi,
             greatest(v_seq, g.cursor_id) as last, q.confirm
        from unnest(v_reqs) q
        join agent g on g.subject_dn = q.dn
       where q.times = 1 and q.confirm is not null and g.sync_from = g.sync_to
         and greatest(v_seq, g.cursor_id) - g.cursor_id <= coalesce(cardinality(q.confirm), 0) + 100
    ), span as materialized (
      select min(c.pos) as lo, max(c.last) as hi from c
    ), conf as materialized (
      select distinct c.agent, x from c cross join unnest(c.confirm) as x where x is not null
    ), k as materialized (
      select k.agent_id as agent, k.ban_id, k.held from c join agent_ban k on k.agent_id = c.agent
    ), logged as materialized (
      -- The bans with an id or an unban id in the batch's range.
      select b.id, b.unban_id, b.opened_by from span join ban b on b.id > span.lo and b.id <= span.hi
      union
      select b.id, b.unban_id, b.opened_by from span join ban b on b.unban_id > span.lo and b.unban_id <= span.hi
    ), unseen as materialized (
      select g.n from span cross join generate_series(span.lo + 1, span.hi) as g(n)
      except select l.id from logged l
      except select l.unban_id from logged l
    ), t as materialized (
      select c.agent, l.id, l.unban_id, l.opened_by
        from c join logged l on (l.id > c.pos and l.id <= c.last) or (l.unban_id > c.pos and l.unban_id <= c.last)
      union
      select k.agent, b.id, b.unban_id, b.opened_by from k join ban b on b.id = k.ban_id
      union
      select conf.agent, b.id, b.unban_id, b.opened_by from conf join ban b on b.id = conf.x
      union
      select conf.agent, b.id, b.unban_id, b.opened_by from conf join ban b on b.unban_id = conf.x
    ), settled as materialized (
      -- Up to the first id above the cursor that this statement does not see.
      select c.agent, c.n, c.pos,
             coalesce((select min(u.n) - 1 from unseen u where u.n > c.pos and u.n <= c.last), c.last) as e
        from c
    ), w as materialized (
      select t.agent, t.id, t.unban_id, c.pos,
             t.opened_by is not distinct from t.agent as opener,
             case
               when cu.x is not null then false   -- it applied the unban
               when cb.x is not null then true    -- it applied the ban
               else coalesce(k.held, assumed_held(t.id, t.unban_id, t.opened_by, t.agent, c.pos, c.lo, c.hi))
             end as belief
        from t
        join c on c.agent = t.agent
        left join k on k.agent = t.agent and k.ban_id = t.id
        left join conf cb on cb.agent = t.agent and cb.x = t.id
        left join conf cu on cu.agent = t.agent and cu.x = t.unban_id
    ), bad as materialized (
      -- The positions [lo, hi) (hi null: no end) at which a ban is assumed otherwise than
      -- believed: below its id, held only by its opener; from its id to its unban, held;
      -- from its unban on, not held.
      select w.agent, w.pos as lo, w.id as hi from w where w.id > w.pos and w.belief <> w.opener
      union all
      select w.agent, greatest(w.id, w.pos), w.unban_id from w where not w.belief
      union all
      select w.agent, greatest(w.unban_id, w.pos), null from w where w.belief and w.unban_id is not null
    )
    -- Each agent's settled position, intervals and rows gathered by agent (no agent's rows
    -- are looked through for another's), and its E decided from them.
    select array_agg(row(g.agent, g.e, g.had_rows)::returning_confirmation), array_agg(g.n), array_agg(g.e)
      into v_short, v_short_n, v_short_e
      from (select u.agent, max(u.n) as n,
                   returning_short_end(max(u.pos), max(u.e), array_agg(u.lo) filter (where u.kind = 1),
                                       array_agg(u.hi) filter (where u.kind = 1)) as e,
                   bool_or(u.kind = 2) as had_rows
              from (select s.agent, 0 as kind, s.n, s.pos, s.e, null::bigint as lo, null::bigint as hi from settled s
                    union all
                    select b.agent, 1, null, null, null, b.lo, b.hi from bad b
                    union all
                    select k.agent, 2, null, null, null, null, null from k) u
             group by u.agent) g
     where g.e is not null;
    -- The new cursors by request, for the update below.
    v_cur := array_fill(null::bigint, array[cardinality(v_reqs)]);
    for i in 1 .. coalesce(cardinality(v_short_n), 0) loop
      v_cur[v_short_n[i]] := v_short_e[i];
    end loop;
    end if;

    -- 4. One write per agent row: the registration of each agent that comes once (a
    -- newcomer's was its insert), with its short-way confirmation if it has one.
    if exists (select 1 from unnest(v_short) s where s.had_rows) then
      delete from agent_ban k
       where k.agent_id in (select s.agent from unnest(v_short) s where s.had_rows);
    end if;
    update agent a
       set last_seen       = case when u.registers then greatest(a.last_seen, p_seen) else a.last_seen end,
           address         = case when u.registers and p_seen >= a.last_seen then u.address else a.address end,
           version_major   = case when u.registers and p_seen >= a.last_seen and u.major is not null
                                  then u.major else a.version_major end,
           version_minor   = case when u.registers and p_seen >= a.last_seen and u.major is not null
                                  then u.minor else a.version_minor end,
           version_patch   = case when u.registers and p_seen >= a.last_seen and u.major is not null
                                  then u.patch else a.version_patch end,
           cursor_id       = coalesce(u.cursor_id, a.cursor_id),
           last_confirm_at = case when u.cursor_id is not null then greatest(a.last_confirm_at, p_seen)
                                  else a.last_confirm_at end
      from (select g.id, q.address, q.major, q.minor, q.patch, v_cur[q.n] as cursor_id,
                   g.id in (select unnest(coalesce(v_known, '{}'))) as registers
              from unnest(v_reqs) q
              join agent g on g.subject_dn = q.dn
             where q.times = 1) u
     where a.id = u.id
       and (u.registers or u.cursor_id is not null);
  end if;

  -- 5. What the short way refused, in the order of the agents' ids, newcomers last by
  -- subject (the order in which they are given ids); every request of an agent that comes
  -- more than once (and of a call done request by request), in turn as its own
  -- transaction would do it.
  -- (Nothing to do when every agent comes once and the short way took every confirmation,
  -- as after a wake: then no statement looks for them.)
  if v_alone or exists (select 1 from unnest(v_reqs) q where q.times > 1)
     or (select count(*) from unnest(v_reqs) q where q.times = 1 and q.confirm is not null)
        > coalesce(cardinality(v_short), 0) then
  for r in
    select q.n, q.dn, q.address, q.major, q.minor, q.patch, q.confirm, q.times, q.agent
      from (select q.*, (select g.id from agent g where g.subject_dn = q.dn) as agent
              from unnest(v_reqs) q offset 0) q
     where v_alone or q.times > 1
        or (q.confirm is not null and not exists (select 1 from unnest(v_short) s where s.agent = q.agent))
     order by q.agent nulls last, q.dn collate "C", q.n
  loop
    if v_alone or r.times > 1 then
      v_agent := create_or_update_agent(r.dn, r.address, p_seen, r.major, r.minor, r.patch);
      if r.confirm is not null then
        call confirm_actions(v_agent, r.confirm, p_seen);
      end if;
      return query
        select r.n, v_agent, l.id, l.action, l.ip, l.jail from list_changes_for_agent(v_agent) l order by l.id;
      if not found then
        return query select r.n, v_agent, null::bigint, null::text, null::inet, null::text;
      end if;
    else
      call confirm_actions(r.agent, r.confirm, p_seen);
    end if;
  end loop;
  end if;

  if v_alone then
    return;
  end if;

  -- 6. The agents that come once, listed together.
  select array_agg(g.id order by g.id) into v_once
    from unnest(v_reqs) q join agent g on g.subject_dn = q.dn
   where q.times = 1;
  if v_once is null then
    return;
  end if;
  return query
    with l as materialized (
      select l.agent_id, l.id, l.action, l.ip, l.jail from list_changes_for_agents(v_once) l
    )
    select q.n, g.id, l.id, l.action, l.ip, l.jail
      from unnest(v_reqs) q
      join agent g on g.subject_dn = q.dn
      left join l on l.agent_id = g.id
     where q.times = 1
     order by q.n, l.id;
end
$$;
comment on function list_changes_for_returning_agents(timestamptz, jsonb) is
  'Registers, confirms for and lists each of the given waiting requests, as each one''s own '
  'transaction would, in one call; rows by request: its agent and its listing (a null id '
  'when empty).';

insert into schema_version (version, name) values (19, '019_returning_agents_left_over');
\endif
commit;
