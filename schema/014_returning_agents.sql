-- Waiting agents that come back together. A woken agent returns at once: it registers,
-- confirms what it just applied and lists again. Each service loop gathers the waiting
-- requests that reach it within a few milliseconds and does all of them in one call of
-- list_changes_for_returning_agents, so a wake of N agents costs a few transactions
-- instead of N.
--
-- Each request is done exactly as its own transaction would do it, one after the other
-- in the call: create_or_update_agent, then (when it carries some) confirm_actions, then
-- list_changes_for_agent, with the call's one time for its arrival and its
-- confirmation. Same rows, beliefs and positions as the one-agent path by construction.
-- Requests are taken in the order of their agents' ids, newcomers last (by subject: they
-- are given ids in that order), the order in which list_changes_for_agents settles agents
-- too, so that calls that lock several agent rows never wait for each other in a circle;
-- one agent's requests in the order given (the second sees what the first did).
--
-- p_requests: a JSON array, one object per request:
--   {"dn": subject, "address": caller, "version": [major, minor, patch] (absent: none),
--    "confirm": [ids] (absent or null: the request confirms nothing)}
-- Returns, for each request (its 1-based position in the array), its agent and its
-- listing in id order; a request whose listing is empty has one row with a null id.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 14) as qv_applied \gset
\if :qv_applied
\else

create function list_changes_for_returning_agents(p_seen timestamptz, p_requests jsonb)
returns table (request integer, agent_id bigint, id bigint, action text, ip inet, jail text)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  r record;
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
  for r in
    select x.n::integer as n,
           x.e ->> 'dn' as dn,
           x.e ->> 'address' as address,
           (x.e -> 'version' ->> 0)::integer as major,
           (x.e -> 'version' ->> 1)::integer as minor,
           (x.e -> 'version' ->> 2)::integer as patch,
           case when jsonb_typeof(x.e -> 'confirm') = 'array'
                then array(select c::bigint from jsonb_array_elements_text(x.e -> 'confirm') as c)
           end as confirm
      from jsonb_array_elements(p_requests) with ordinality as x(e, n)
     order by (select a.id from agent a where a.subject_dn = x.e ->> 'dn') nulls last,
              x.e ->> 'dn' collate "C", x.n
  loop
    v_agent := create_or_update_agent(r.dn, r.address, p_seen, r.major, r.minor, r.patch);
    if r.confirm is not null then
      call confirm_actions(v_agent, r.confirm, p_seen);
    end if;
    return query
      select r.n, v_agent, l.id, l.action, l.ip, l.jail from list_changes_for_agent(v_agent) l order by l.id;
    if not found then
      return query select r.n, v_agent, null::bigint, null::text, null::inet, null::text;
    end if;
  end loop;
end
$$;
comment on function list_changes_for_returning_agents(timestamptz, jsonb) is
  'Registers, confirms for and lists each of the given waiting requests, as each one''s own '
  'transaction would, in one call; rows by request: its agent and its listing (a null id '
  'when empty).';

insert into schema_version (version, name) values (14, '014_returning_agents');
\endif
commit;
