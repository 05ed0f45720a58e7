-- Imports at the cost of inserting their new bans. import_batch (005) extended the active
-- bans an import joins with one UPDATE whose join the planner drove from the ban table: it
-- read every active ban of the jail once per batch (about a second per batch of 5,000 at
-- 200,000 bans, growing with every batch of a large import), and it probed each network a
-- second time to find the new ones. Now the batch's active bans in the jail are found in one
-- index scan for all its networks; the bans to extend are then updated by id and the rest
-- inserted in network order. Same rules, counts and results as before (004_operations.sql).

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 6) as qv_applied \gset
\if :qv_applied
\else

create or replace function import_batch(p_import bigint, p_networks text,
                             out added bigint, out already bigint, out allowlisted bigint)
language plpgsql volatile
-- Index scans only: a sequential scan would read every ban once per batch (and the cost
-- estimates of plans without one would start the JIT compiler for each batch). No join is
-- planned here; joins stay as the planner likes them, for the change feed's trigger too:
-- with hash joins off (005), a batch that extended 5,000 bans matched their old and new
-- rows by nested loop, 25 million comparisons.
set enable_seqscan = off
set jit = off
as $$
declare
  v_run import_run;
  v_policy ban_policy;
  v_total bigint;
  v_nets inet[];
  v_found inet[];
  v_new inet[];
  v_longer bigint[];
begin
  select * into v_run from import_run r where r.id = p_import;
  if not found then
    raise exception 'import_batch: no import %', p_import using errcode = 'foreign_key_violation';
  end if;
  perform pg_advisory_xact_lock_shared(allowlist_lock_key());
  select * into v_policy from ban_policy;

  -- Each line's network after the policy; the allowlisted ones drop out here.
  with x as (
    select case when v_policy.ipv6_prefixes then policy_network(l, v_policy) else l end as net
      from unnest(string_to_array(p_networks, E'\n')::inet[]) l
  ), y as materialized (
    select x.net, exists (select 1 from allowlist w where w.network && x.net) as refused from x
  )
  select count(*), count(*) filter (where y.refused), array_agg(distinct y.net) filter (where not y.refused)
    into v_total, allowlisted, v_nets
    from y;

  perform reserve_action_ids();
  -- The batch's active bans in the jail, in one scan of the (network, jail) index for all
  -- its networks at once (a probe per network chose the GiST index, a hundred times
  -- slower), and the networks without one.
  select array_agg(b.network),
         array_agg(b.id order by b.id)
           filter (where b.expires_at is not null and (v_run.expires_at is null or v_run.expires_at > b.expires_at))
    into v_found, v_longer
    from ban b
   where b.network = any(v_nets) and b.jail = v_run.jail and b.unban_id is null;
  select array_agg(s.net order by s.net) into v_new
    from (select unnest(v_nets) except select unnest(v_found)) s(net);
  -- Joins: an active ban already there takes the later expiry (none wins over any); one
  -- that would not change is left as it is (a repeated import writes nothing). The
  -- conditions are checked again on the row: a report may have lifted or extended it since.
  update ban b
     set expires_at = v_run.expires_at,
         last_report_at = greatest(b.last_report_at, v_run.started_at)
   where b.id = any(v_longer) and b.unban_id is null
     and b.expires_at is not null and (v_run.expires_at is null or v_run.expires_at > b.expires_at);
  -- The rest are new bans, in network order (index locality), with the policy's expiry; a
  -- ban a concurrent report opened since the probe is joined instead.
  with o as (
    insert into ban (id, network, jail, opened_by, opened_import, expires_at, last_report_at)
    select nextval('action_id_seq'), n.net, v_run.jail, null, p_import,
           case when v_policy.repeat_offenders
                then policy_expiry(n.net, v_run.started_at, v_run.expires_at, v_policy)
                else v_run.expires_at end,
           v_run.started_at
      from unnest(v_new) with ordinality n(net, i)
     order by n.i
    on conflict (network, jail) where unban_id is null do nothing
    returning 1
  )
  select count(*) into added from o;
  -- Joined, repeated within the import, or opened meanwhile by a concurrent report.
  already := v_total - allowlisted - added;
  update import_run r
     set added = r.added + import_batch.added,
         already = r.already + import_batch.already,
         allowlisted = r.allowlisted + import_batch.allowlisted
   where r.id = p_import;
end
$$;
comment on function import_batch(bigint, text) is
  'Imports one batch of networks (one per line) into the import''s jail with its expiry: '
  'opens new bans (sent to every agent), joins active ones, refuses allowlisted ones. '
  'Returns the counts of the batch; call once per batch, each in its own transaction.';

insert into schema_version (version, name) values (6, '006_import_probes');
\endif
commit;
