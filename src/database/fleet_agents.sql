-- The fleet's agents and how far behind the recently seen ones are, as one row.
-- $1: the most agents the read checks for actions due, $2: the most of those in their
-- full sync (see "Cost").
--   agents           every registered agent
--   agents_recent    seen within 5 minutes ("recently seen")
--   agents_today     seen within a day
--   agents_behind    recently seen agents with an action due for over a minute
--   pending_actions  the actions due for over a minute for recently seen agents
--   lag_ms           how long the oldest of those has been due (0: none is over a minute)
--   reports          the highest report number (reports recorded so far)
--   agents_unchecked recently seen agents that can be behind but were not checked; while
--                    above 0, agents_behind, pending_actions and lag_ms count the checked
--                    agents only: lower bounds
-- An action is due for an agent from the later of its creation (a ban opened, a ban
-- lifted) and the agent's first request; an action already in the log when the agent
-- arrived (its id at most the agent's sync_to) is due from its arrival: a newcomer's full
-- sync counts from then.
--
-- Cost: one pass over agent (and agent_ban), and the listing (pending_actions) of the
-- agents that can have an action due for over a minute: those that arrived over a minute
-- ago and whose cursor is below the last action older than a minute, whose full sync is
-- open, or that have rows of their own. Any other agent can only have actions due that
-- came in the last minute, so a fleet that keeps up costs one pass, however many bans
-- arrive. (The last action older than a minute: a short walk down the ids from the top,
-- over the last minute's bans and lifts.) A listing costs about a dozen index probes per
-- agent, and an open full sync one row per active ban in it, so at most $1 agents are
-- listed, at most $2 of them in their full sync, those whose oldest due action can be
-- the oldest first: ordered by the lowest id such an action can have (its cursor; its
-- arrival's place in the log while its full sync is open; the lowest ban its rows name).
-- The lag then stays exact unless an unchecked agent has waited longer than every
-- checked one. What the listed agents have due is then counted without a sort: the
-- actions of their full syncs only counted, each other action's creation looked up once
-- however many agents it is due to; the cost grows with the actions due to them (a
-- fleet 100 actions behind: 500 x 100 rows).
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
           and g.first_seen < now() - interval '1 minute'
           and (g.cursor_id < coalesce((select old.last_id from old), 0)
                or g.sync_from < g.sync_to
                or r.first_ban is not null) as candidate,
         g.sync_from < g.sync_to as syncing,
         g.sync_to,
         least(g.cursor_id, case when g.sync_from < g.sync_to then g.sync_to end, r.first_ban) as since
    from agent g
    left join (select k.agent_id, min(k.ban_id) as first_ban from agent_ban k group by k.agent_id) r
      on r.agent_id = g.id
), counts as (
  select count(*) as agents,
         count(*) filter (where a.recent) as agents_recent,
         count(*) filter (where a.today) as agents_today,
         count(*) filter (where a.candidate) as candidates
    from a
), listed as materialized (
  select c.id, c.first_seen, c.sync_to
    from (select a.*, row_number() over (partition by a.syncing order by a.since, a.id) as nth
            from a where a.candidate) c
   where not c.syncing or c.nth <= $2
   order by c.since, c.id
   limit $1
), due as materialized (
  -- The checked agents' due actions. One already in the log when the agent arrived is due
  -- from its arrival (only counted here); the others from their creation (kept by id).
  select l.id as agent, l.first_seen, x.at_arrival, x.ids, x.actions
    from listed l
    cross join lateral (
      select count(*) filter (where p.id <= l.sync_to) as at_arrival,
             array_agg(p.id) filter (where p.id > l.sync_to) as ids,
             array_agg(p.action) filter (where p.id > l.sync_to) as actions
        from pending_actions(array[l.id]) p) x
), created as materialized (
  -- Those due from their creation, looked up once per action, with the agents due them.
  select g.agents, g.first_seen,
         case when g.action = 'ban' then (select b.opened_at from ban b where b.id = g.id)
              else (select b.lifted_at from ban b where b.unban_id = g.id) end as at
    from (select u.id, u.action, array_agg(d.agent) as agents, array_agg(d.first_seen) as first_seen
            from due d cross join lateral unnest(d.ids, d.actions) as u(id, action)
           group by u.id, u.action) g
), late as materialized (
  -- Each checked agent's actions due for over a minute (it arrived over a minute ago):
  -- how many, and since when.
  select t.agent, sum(t.n) as n, min(t.due_at) as oldest
    from (select d.agent, d.at_arrival as n, d.first_seen as due_at from due d where d.at_arrival > 0
          union all
          select x.agent, 1, greatest(c.at, x.first_seen)
            from created c cross join lateral unnest(c.agents, c.first_seen) as x(agent, first_seen)
           where c.at < now() - interval '1 minute') t
   group by t.agent
)
select c.agents,
       c.agents_recent,
       c.agents_today,
       (select count(*) from late) as agents_behind,
       (select coalesce(sum(late.n), 0)::bigint from late) as pending_actions,
       (select coalesce(floor(extract(epoch from now() - min(late.oldest)) * 1000), 0)::bigint from late) as lag_ms,
       (select coalesce(max(r.id), 0) from report r) as reports,
       c.candidates - (select count(*) from listed) as agents_unchecked
  from counts c;
