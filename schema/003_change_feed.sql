-- The waiting change feed: how a service copy learns that actions were added, and the
-- listing of many waiting agents in one call.
--
-- Notification. Every statement that adds actions to the log (a ban opened: an insert
-- into ban; a ban lifted: its unban_id set) sends pg_notify on the channel
-- quorvane_actions, with the highest action id it added as payload, in the writer's own
-- transaction: it is delivered only if that transaction commits, and then after the
-- commit is visible to any new snapshot. It is sent by triggers on ban, so every routine
-- that creates an action notifies (create_ban, create_unban, create_unban_expired,
-- allowlist_add, and any later one that opens or lifts bans) without a call of its own.
-- A ban report that joins an active ban adds no action and sends nothing. A lost
-- notification loses nothing: it only makes a waiting agent wait until its wait ends.
--
-- Listing many agents. list_changes_for_agents(ids) returns, for every given agent that
-- exists, exactly what list_changes_for_agent(id) would return (the rows of agents in
-- ascending id, each agent's in id order), and moves each agent's position as that
-- listing would (agent_settle, for the agents whose listing holds no more than their
-- rows can account for). Agents that do not exist are left out. Cost: one pass of
-- pending_actions over the agents that are not up to date (a few index probes each:
-- their rows, the full sync's range, the bans and unbans above the cursor), a probe of
-- agent_ban for those that are, and one agent_settle per agent whose listing is empty
-- but not up to date (typically the reporter of the ban that woke the waiters).

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 3) as qv_applied \gset
\if :qv_applied
\else

create function notify_actions_added() returns trigger
language plpgsql
as $$
declare
  v_last bigint;
begin
  if tg_op = 'INSERT' then
    select max(n.id) into v_last from added_bans n;
  else
    select max(n.unban_id) into v_last
      from lifted_bans n join previous_bans o on o.id = n.id
     where o.unban_id is null and n.unban_id is not null;
  end if;
  if v_last is not null then
    perform pg_notify('quorvane_actions', v_last::text);
  end if;
  return null;
end
$$;
comment on function notify_actions_added() is
  'Trigger function: notifies channel quorvane_actions (payload: the highest action id '
  'added) when a statement opens or lifts bans.';

create trigger ban_opened_notify
  after insert on ban
  referencing new table as added_bans
  for each statement execute function notify_actions_added();
create trigger ban_lifted_notify
  after update on ban
  referencing old table as previous_bans new table as lifted_bans
  for each statement execute function notify_actions_added();

create type agent_change as (agent_id bigint, id bigint, action text, ip inet, jail text);

create function list_changes_for_agents(p_agents bigint[])
returns table (agent_id bigint, id bigint, action text, ip inet, jail text)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_last bigint;
  v_quick bigint[];
  v_slow bigint[];
  v_rows agent_change[];
  v_settle bigint[];
  v_jit text;
  v_mem text;
begin
  if p_agents is null then
    raise exception 'list_changes_for_agents: agent ids are required' using errcode = 'null_value_not_allowed';
  end if;
  -- As list_changes_for_agent decides per agent: up to date (no full sync left and no
  -- id handed out above its cursor) lists its rows alone.
  v_last := coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0);
  select array_agg(g.id order by g.id) filter (where g.sync_from = g.sync_to and v_last <= g.cursor_id),
         array_agg(g.id order by g.id) filter (where not (g.sync_from = g.sync_to and v_last <= g.cursor_id))
    into v_quick, v_slow
    from agent g
   where g.id = any(p_agents);

  v_jit := current_setting('jit');
  v_mem := current_setting('work_mem');
  perform set_config('jit', 'off', true);
  perform set_config('work_mem', '64MB', true);
  select array_agg(row(l.agent_id, l.id, l.action, l.ip, l.jail)::agent_change order by l.agent_id, l.id)
    into v_rows
    from (select g.id as agent_id, d.id, d.action, d.ip, d.jail
            from agent g
            cross join lateral due_from_rows(g.id, g.cursor_id, g.sync_from, g.sync_to) d
           where g.id = any(coalesce(v_quick, '{}'))
          union all
          select p.agent_id, p.id, p.action, p.ip, p.jail
            from pending_actions(coalesce(v_slow, '{}')) p) l;
  perform set_config('jit', v_jit, true);
  perform set_config('work_mem', v_mem, true);

  return query
    select r.agent_id, r.id, r.action, r.ip, r.jail
      from unnest(coalesce(v_rows, '{}')) with ordinality as r(agent_id, id, action, ip, jail, n)
     order by r.n;

  -- Positions move as each agent's own listing would move them.
  select array_agg(s.x order by s.x) into v_settle
    from unnest(coalesce(v_slow, '{}')) as s(x)
    left join (select r.agent_id, count(*) as n from unnest(coalesce(v_rows, '{}')) r group by r.agent_id) c
      on c.agent_id = s.x
   where coalesce(c.n, 0) = 0
      or c.n <= (select count(*) from agent_ban k where k.agent_id = s.x);
  perform agent_settle(x, null, true) from unnest(coalesce(v_settle, '{}')) as x;
end
$$;
comment on function list_changes_for_agents(bigint[]) is
  'For each given agent that exists, what list_changes_for_agent returns, with the same '
  'moves of its position; rows ordered by agent id, then action id.';

insert into schema_version (version, name) values (3, '003_change_feed');
\endif
commit;
