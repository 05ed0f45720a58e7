-- The confirmation's short way, kept when actions arrive faster than agents confirm.
--
-- When the waiting feed wakes agents faster than they come back, an agent confirms the
-- actions it was sent while newer ones are already committed above them (or still in
-- flight). The short way of 009 moved the cursor only to the last id handed out, so it
-- refused every such confirmation: the full settling ran instead, moved the cursor past
-- the newer actions and wrote an agent_ban row for each of them ("not held"). Those rows
-- then kept the agent off the short way at every later confirmation, which wrote rows
-- for the next newer actions again: under sustained load nearly every confirmation of a
-- woken agent took the full settling, the costliest statement of a wake.
--
-- Now the short way moves the cursor to the highest position E (not below the cursor,
-- not above the last id handed out) at which no row has to be kept:
--   - every id in (cursor, E] is an action this statement sees (each one committed), so
--     every id up to E is settled and E is a valid cursor;
--   - every ban whose belief the confirmation or a move of the cursor may change (those
--     with an id or an unban id above the cursor, those of the agent's rows, those it
--     confirms) is believed exactly as the position E implies: its rows, if any, are
--     deleted, and nothing else is written.
-- A newer action that stays due lies above E and is assumed "not held" there, as the row
-- the full settling would write says; an id still in flight lies above E too. The
-- beliefs, and so every listing, are the full settling's; only the stored form differs:
-- a cursor below the settled end and no rows, instead of the settled end and rows that
-- say the same. Whatever belief no position can express without a row (an action left
-- due below the cursor, an unban left unconfirmed, a ban confirmed above an id in
-- flight), and a full sync, still take the full settling.
--
-- Cost: the bans of the range (at most 100 ids beyond those confirmed, as before), the
-- agent's rows and the confirmed ids, each one index probe; for each such ban the
-- positions at which its assumption differs from its belief form at most two intervals,
-- and E is the highest position in none of them.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 12) as qv_applied \gset
\if :qv_applied
\else

create or replace function agent_confirm_next(p_agent bigint, p_confirm bigint[], p_confirmed_at timestamptz)
returns boolean
language plpgsql volatile
as $$
declare
  v_pos bigint;
  v_from bigint;
  v_to bigint;
  v_last bigint;
  v_end bigint;
  v_rows boolean;
begin
  -- Serializes with this agent's other requests, as agent_settle does.
  select a.cursor_id, a.sync_from, a.sync_to into v_pos, v_from, v_to
    from agent a where a.id = p_agent and a.sync_from = a.sync_to for no key update;
  if not found then
    return false;
  end if;
  -- Read before the snapshot of the statement below, which must see every id up to it
  -- that is committed.
  v_last := greatest(coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0), v_pos);
  -- Far behind (more than 100 ids beyond those it confirms): the full settling's
  -- set-based statement suits such a range better than a look at each ban of it.
  if v_last - v_pos > coalesce(cardinality(p_confirm), 0) + 100 then
    return false;
  end if;
  with conf as materialized (
    select distinct x from unnest(p_confirm) as x where x is not null
  ), k as materialized (
    select k.ban_id, k.held from agent_ban k where k.agent_id = p_agent
  ), t as materialized (
    select b.id, b.unban_id, b.opened_by from ban b where b.id > v_pos and b.id <= v_last
    union
    select b.id, b.unban_id, b.opened_by from ban b where b.unban_id > v_pos and b.unban_id <= v_last
    union
    select b.id, b.unban_id, b.opened_by from k join ban b on b.id = k.ban_id
    union
    select b.id, b.unban_id, b.opened_by from conf join ban b on b.id = conf.x
    union
    select b.id, b.unban_id, b.opened_by from conf join ban b on b.unban_id = conf.x
  ), settled as (
    -- Up to the first id above the cursor that this statement does not see.
    select coalesce(min(g.n) - 1, v_last) as e
      from (select n from generate_series(v_pos + 1, v_last) as n
            except select t.id from t
            except select t.unban_id from t) g
  ), w as (
    select t.id,
           t.unban_id,
           t.opened_by is not distinct from p_agent as opener,
           case
             when cu.x is not null then false   -- it applied the unban
             when cb.x is not null then true    -- it applied the ban
             else coalesce(k.held, assumed_held(t.id, t.unban_id, t.opened_by, p_agent, v_pos, v_from, v_to))
           end as belief
      from t
      left join k on k.ban_id = t.id
      left join conf cb on cb.x = t.id
      left join conf cu on cu.x = t.unban_id
  ), bad (lo, hi) as (
    -- The positions [lo, hi) (hi null: no end) at which a ban is assumed otherwise than
    -- believed: below its id, held only by its opener; from its id to its unban, held;
    -- from its unban on, not held.
    select v_pos, w.id from w where w.id > v_pos and w.belief <> w.opener
    union all
    select greatest(w.id, v_pos), w.unban_id from w where not w.belief
    union all
    select greatest(w.unban_id, v_pos), null from w where w.belief and w.unban_id is not null
  )
  select max(c.e), (select exists (select 1 from k))
    into v_end, v_rows
    from (select s.e from settled s union select b.lo - 1 from bad b) c
   where c.e >= v_pos
     and c.e <= (select s.e from settled s)
     and not exists (select 1 from bad b where c.e >= b.lo and (b.hi is null or c.e < b.hi));
  if v_end is null then
    return false;
  end if;
  if v_rows then
    delete from agent_ban k where k.agent_id = p_agent;
  end if;
  update agent a
     set cursor_id = v_end,
         last_confirm_at = greatest(a.last_confirm_at, p_confirmed_at)
   where a.id = p_agent;
  return true;
end
$$;
comment on function agent_confirm_next(bigint, bigint[], timestamptz) is
  'The short way of confirm_actions for an agent with no full sync left: moves its cursor '
  'to the highest settled position at which no agent_ban row is needed (deleting its rows); '
  'false (nothing done) when the full settling is needed.';

insert into schema_version (version, name) values (12, '012_confirm_below_newer_actions');
\endif
commit;
