-- Imports at a rate independent of the number of bans: each batch of import_batch costs
-- index probes for its own networks only. The planner used to answer "which of these
-- networks has no active ban in the jail" with a hash anti-join over every ban, so each
-- batch read the whole table and a large import took time quadratic in its size. Same
-- rules and results as before (004_operations.sql).

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 5) as qv_applied \gset
\if :qv_applied
\else

create or replace function import_batch(p_import bigint, p_networks text,
                             out added bigint, out already bigint, out allowlisted bigint)
language plpgsql volatile
-- Index probes only: a hash or merge join would read every ban once per batch.
set enable_hashjoin = off
set enable_mergejoin = off
as $$
declare
  v_run import_run;
  v_policy ban_policy;
  v_total bigint;
  v_nets inet[];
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
  ), y as (
    select x.net, exists (select 1 from allowlist w where w.network && x.net) as refused from x
  )
  select count(*), count(*) filter (where y.refused), array_agg(distinct y.net) filter (where not y.refused)
    into v_total, allowlisted, v_nets
    from y;

  perform reserve_action_ids();
  -- Joins: an active ban already there takes the later expiry (none wins over any); one
  -- that would not change is left as it is (a repeated import writes nothing).
  update ban b
     set expires_at = v_run.expires_at,
         last_report_at = greatest(b.last_report_at, v_run.started_at)
    from unnest(v_nets) n(net)
   where b.network = n.net and b.jail = v_run.jail and b.unban_id is null
     and b.expires_at is not null and (v_run.expires_at is null or v_run.expires_at > b.expires_at);
  -- The rest are new bans, in network order (index locality), with the policy's expiry.
  with o as (
    insert into ban (id, network, jail, opened_by, opened_import, expires_at, last_report_at)
    select nextval('action_id_seq'), s.net, v_run.jail, null, p_import,
           case when v_policy.repeat_offenders
                then policy_expiry(s.net, v_run.started_at, v_run.expires_at, v_policy)
                else v_run.expires_at end,
           v_run.started_at
      from (select n.net from unnest(v_nets) n(net)
             where not exists (select 1 from ban b
                                where b.network = n.net and b.jail = v_run.jail and b.unban_id is null
                                offset 0)
             order by n.net) s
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

insert into schema_version (version, name) values (5, '005_import_batches');
\endif
commit;
