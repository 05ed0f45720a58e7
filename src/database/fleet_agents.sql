-- The fleet's agents and how far behind the recently seen ones are, as one row.
--   agents          every registered agent
--   agents_recent   seen within 5 minutes ("recently seen")
--   agents_today    seen within a day
--   agents_behind   recently seen agents with an action due for over a minute
--   pending_actions the actions due for over a minute for recently seen agents
--   lag_ms          how long the oldest of those has been due (0: none is over a minute)
--   reports         the highest report number (reports recorded so far)
-- An action is due for an agent from the later of its creation (a ban opened, a ban
-- lifted) and the agent's first request: a newcomer's full sync counts from its arrival.
--
-- Cost: one pass over agent, and the listing of the agents that can have an action due
-- for over a minute: those whose cursor is below the last action older than a minute,
-- whose full sync is open, or that have rows of their own. Any other agent can only
-- have actions due that came in the last minute, so a fleet that keeps up costs one
-- pass, however many bans arrive. (The last action older than a minute: a short walk
-- down the ids from the top, over the last minute's bans and lifts.)
with old as (
  select greatest(
           (select b.id from ban b where b.opened_at < now() - interval '1 minute' order by b.id desc limit 1),
           (select b.unban_id from ban b
             where b.unban_id is not null and b.lifted_at < now() - interval '1 minute'
             order by b.unban_id desc limit 1)) as last_id
), a as materialized (
  select g.id,
         g.first_seen,
         g.last_seen >= now() - interval '5 minutes' as recent,
         g.last_seen >= now() - interval '1 day' as today,
         g.last_seen >= now() - interval '5 minutes'
           and (g.cursor_id < coalesce((select old.last_id from old), 0)
                or g.sync_from < g.sync_to
                or g.id in (select k.agent_id from agent_ban k)) as candidate
    from agent g
), due as (
  select p.agent_id, greatest(coalesce(bb.opened_at, bu.lifted_at), a.first_seen) as due_at
    from pending_actions(array(select a.id from a where a.candidate)) p
    join a on a.id = p.agent_id
    left join ban bb on p.action = 'ban' and bb.id = p.id
    left join ban bu on p.action = 'unban' and bu.unban_id = p.id
), late as materialized (
  select d.agent_id, min(d.due_at) as oldest, count(*) as n
    from due d
   where d.due_at < now() - interval '1 minute'
   group by d.agent_id
)
select (select count(*) from a) as agents,
       (select count(*) from a where a.recent) as agents_recent,
       (select count(*) from a where a.today) as agents_today,
       (select count(*) from late) as agents_behind,
       (select coalesce(sum(late.n), 0)::bigint from late) as pending_actions,
       (select coalesce(floor(extract(epoch from now() - min(late.oldest)) * 1000), 0)::bigint from late) as lag_ms,
       (select coalesce(max(r.id), 0) from report r) as reports;
