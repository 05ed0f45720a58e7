-- A short way for the most common confirmation: an agent that is up to date confirms the
-- actions it was just sent, the ones just above its cursor (a waiting agent does so after
-- every wake). agent_settle would scan pg_locks for the writers in flight, plan and run
-- its belief statement over every ban that may change, and update the agent row twice.
--
-- When it holds, the result is the one agent_settle gives, read from far less:
--   - the agent has no full sync left and no agent_ban row, so the only beliefs that the
--     confirmation or a move of its cursor can change are those of the bans with an id
--     or an unban id between its cursor and the last id handed out (L);
--   - every id in that range is an action this statement sees (each one committed): with
--     the ids at or below the cursor settled already, every id up to L is settled, so L
--     is an end the cursor may move to without a look at the writers in flight (any id a
--     writer takes later is above L); agent_settle may stop lower, below the position of
--     a writer that has taken no id yet, and keeps rows there that say the same;
--   - the confirmed ids all lie in that range, and for each of those bans the belief
--     (what it confirmed, else what its old position implies) is what the new position
--     implies: no row has to be written, so the confirmation is the move of the cursor.
-- Anything else (a full sync, a row, an id not yet committed or never used, an action
-- in the range left unconfirmed that stays due, an id confirmed again) takes agent_settle.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 9) as qv_applied \gset
\if :qv_applied
\else

-- Records the confirmation and returns true when the short way above applies; false,
-- having changed nothing, when agent_settle must do it.
create function agent_confirm_next(p_agent bigint, p_confirm bigint[], p_confirmed_at timestamptz)
returns boolean
language plpgsql volatile
as $$
declare
  v_pos bigint;
  v_from bigint;
  v_to bigint;
  v_last bigint;
  v_next boolean;
begin
  -- Serializes with this agent's other requests, as agent_settle does.
  select a.cursor_id, a.sync_from, a.sync_to into v_pos, v_from, v_to
    from agent a where a.id = p_agent and a.sync_from = a.sync_to for no key update;
  if not found then
    return false;
  end if;
  if exists (select 1 from agent_ban k where k.agent_id = p_agent) then
    return false;
  end if;
  -- Read before the snapshot of the statement below, which must see every id up to it.
  v_last := coalesce(pg_sequence_last_value('action_id_seq'::regclass), 0);
  -- Far behind (more than 100 ids beyond those it confirms): the full settling's
  -- set-based statement suits such a range better than a look at each ban of it.
  if v_last - v_pos > coalesce(cardinality(p_confirm), 0) + 100
     or exists (select 1 from unnest(p_confirm) as x where x <= v_pos or x > v_last) then
    return false;
  end if;
  with t as (
    select b.id, b.unban_id, b.opened_by from ban b where b.id > v_pos and b.id <= v_last
    union
    select b.id, b.unban_id, b.opened_by from ban b where b.unban_id > v_pos and b.unban_id <= v_last
  )
  select count(*) filter (where t.id > v_pos)
           + count(*) filter (where t.unban_id > v_pos and t.unban_id <= v_last) = v_last - v_pos
         and coalesce(bool_and(
               case
                 when t.unban_id = any(p_confirm) then false   -- it applied the unban
                 when t.id = any(p_confirm) then true          -- it applied the ban
                 else assumed_held(t.id, t.unban_id, t.opened_by, p_agent, v_pos, v_from, v_to)
               end
               = assumed_held(t.id, t.unban_id, t.opened_by, p_agent, v_last, v_from, v_to)), true)
    into v_next
    from t;
  if not v_next then
    return false;
  end if;
  update agent a
     set cursor_id = v_last,
         last_confirm_at = greatest(a.last_confirm_at, p_confirmed_at)
   where a.id = p_agent;
  return true;
end
$$;
comment on function agent_confirm_next(bigint, bigint[], timestamptz) is
  'The short way of confirm_actions for an agent up to date that confirms the actions just '
  'above its cursor; false (nothing done) when the full settling is needed.';

create or replace procedure confirm_actions(p_agent bigint, p_ids bigint[], p_confirmed_at timestamptz)
language plpgsql
as $$
begin
  if p_agent is null or p_confirmed_at is null then
    raise exception 'confirm_actions: agent id and time are required' using errcode = 'null_value_not_allowed';
  end if;
  if agent_confirm_next(p_agent, p_ids, p_confirmed_at) then
    return;
  end if;
  perform agent_settle(p_agent, coalesce(p_ids, '{}'), false);
  update agent a set last_confirm_at = greatest(a.last_confirm_at, p_confirmed_at)
   where a.id = p_agent;
end
$$;

insert into schema_version (version, name) values (9, '009_confirm_next_actions');
\endif
commit;
