-- Retention finds the agents whose cursor lies inside a ban's range without an index on
-- the cursor: a request's update of its agent row no longer has to add an index entry.
--
-- Every listing and confirmation updates its agent's row (registration, cursor), and the
-- waiting feed brings an agent back at every ban. The index on the cursor made each of
-- those updates write a new entry into every index of the table and leave the old row
-- behind for vacuum, so the table and its indexes grew with every ban. The index served
-- only retention's question "does some agent's cursor lie between this ban and its
-- unban?"; that question is now answered from the agents' cursors read once per batch,
-- sorted, each ban probed by two binary searches (bans plus agents, not bans times
-- agents). No index is left on a column that a request writes.
--
-- Retention's rule and what it removes are as before.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 20) as qv_applied \gset
\if :qv_applied
\else

drop index agent_cursor;

-- Of the given lifted bans, those that no agent may still be due (no row says an agent
-- holds one, no agent's cursor lies between it and its unban outside its full sync, its
-- opener's cursor is past its unban), as retention decides. Reads every agent's cursor
-- once: the cursors of the agents without a full sync go into one sorted array probed by
-- binary search (width_bucket: how many are at or below a value); the few agents in a
-- full sync are looked through only for a ban with one of their cursors in its range.
create function lifted_bans_no_agent_needs(p_bans bigint[]) returns setof bigint
language sql stable
as $$
  with syncing as materialized (
    select g.cursor_id, g.sync_from, g.sync_to from agent g where g.sync_from < g.sync_to
  ), cur as materialized (
    select (select array_agg(g.cursor_id order by g.cursor_id) from agent g where g.sync_from = g.sync_to) as plain,
           (select array_agg(s.cursor_id order by s.cursor_id) from syncing s) as syncing
  )
  select c.id
    from ban c cross join cur
   where c.id = any(p_bans) and c.unban_id is not null
     and not exists (select 1 from agent_ban k where k.ban_id = c.id and k.held)
     and not coalesce(width_bucket(c.unban_id - 1, cur.plain) > width_bucket(c.id - 1, cur.plain), false)
     and not (coalesce(width_bucket(c.unban_id - 1, cur.syncing) > width_bucket(c.id - 1, cur.syncing), false)
              and exists (select 1 from syncing s
                           where s.cursor_id >= c.id and s.cursor_id < c.unban_id
                             and not (c.id > s.sync_from and c.id <= s.sync_to)))
     and not exists (select 1 from agent g where g.id = c.opened_by and g.cursor_id < c.unban_id)
$$;
comment on function lifted_bans_no_agent_needs(bigint[]) is
  'Of the given lifted bans, those that no agent may still be due (retention''s rule).';

-- Deletes the history lifted or recorded before now() - p_older_than that no
-- agent may still be due, in batches of at most p_batch rows of a kind, each
-- committed on its own so that no lock is held for long. Returns what it
-- removed and the longest batch (the longest any of its locks was held). Call
-- it outside a transaction block:  call prune_history('90 days', 5000, null, null, null)
create or replace procedure prune_history(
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
               and c.id in (select x.id from lifted_bans_no_agent_needs(array(select c.id from cand c)) as x(id)))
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


-- What a prune with this horizon would remove now: the lifted bans (and reports) that
-- prune_history would delete, by its rule, when lifts and reports were recorded in
-- time order (a transaction that committed late may leave a few for the next run).
create or replace function history_prunable(p_horizon timestamptz, out bans bigint, out reports bigint)
language sql stable
as $$
  with p as materialized (
    select c.id, c.lifted_report
      from ban c
     where c.id in (select x.id
                      from lifted_bans_no_agent_needs(
                             array(select b.id from ban b where b.unban_id is not null and b.lifted_at < p_horizon))
                           as x(id))
  ), kept_lifts as (
    select b.lifted_report as id from ban b
     where b.lifted_report is not null and not exists (select 1 from p where p.id = b.id)
  )
  select (select count(*) from p),
         (select count(*) from report r where r.ban_id in (select p.id from p))
       + (select count(*) from report r
           where r.ban_id is null
             and r.id not in (select k.id from kept_lifts k)
             and (r.recorded_at < p_horizon or r.id in (select p.lifted_report from p)))
$$;
comment on function history_prunable(timestamptz) is
  'The bans and reports that call prune_history would remove with this horizon (now() minus '
  'its age), for a dry run.';

insert into schema_version (version, name) values (20, '020_prune_without_cursor_index');
\endif
commit;
