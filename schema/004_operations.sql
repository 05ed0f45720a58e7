-- Operating the fleet: operators' decisions (central bans and unbans, imports), agents
-- forgotten on purpose, the ban policies, and the read routines of quorvane-admin.
-- The rules below add to those at the top of 001_ban_store.sql.
--
-- Operators. A central ban or unban is a report made by an operator (report.operator,
-- agent_id null) instead of an agent, and follows the agents' rules: a ban opens or
-- joins the active ban of (N, J) and is refused inside an allowlist entry; an unban lifts
-- every active ban equal to or inside its network, in every jail (lift_reason
-- 'operator'). No agent is assumed to hold an operator's ban (opened_by null), so every
-- agent is sent it; every holder of a lifted ban is sent its unban. An import opens or
-- joins many bans per statement (import_batch); it is recorded once in import_run, each
-- ban it opened points at it (ban.opened_import), and what it joined or was refused is
-- counted there.
--
-- Forgetting an agent. remove_agent deletes the agent and its beliefs and keeps its
-- name in agent_former, for the audit: report.agent_id, ban.opened_by and ban.lifted_by
-- may name a former agent (agent ids are never reused). Its bans stay as they are. When
-- it comes back it is a new agent: a new id and a full sync.
--
-- Ban policies (ban_policy, one row; both off by default). Every ban and unban report,
-- of an agent, an operator or an import, passes through them:
--   IPv6 prefixes (ipv6_prefixes, ipv6_prefix P): a report of a single IPv6 address
--     (/128) names the network address/P instead (host bits cleared), unless that
--     network would overlap ::ffff:0:0/96 (IPv4-mapped), 64:ff9b::/96 (NAT64) or an
--     allowlist entry; the report keeps the address the host saw. The reporter of a ban
--     whose network was widened is not assumed to hold it (its host holds the address
--     only), so it is sent the wider ban like every other agent.
--   Repeat offenders (repeat_offenders, window W, factor F, cap M or none): a ban report
--     with an expiry that opens a new ban of network N (after widening), when n >= 1 bans
--     of N were opened in the last W (any jail, any reporter, lifted or not), gets the
--     duration d' = max(d, min(d * F^n, M)), d being the report's expiry minus its time:
--     the policy lengthens, never shortens. With no cap, a d' over 100 years is
--     permanent. A report without expiry stays permanent; a report that joins an active
--     ban is not escalated (the later expiry wins, as always). n counts the bans retention
--     has kept: prune no younger than W (quorvane-admin refuses a shorter age).

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 4) as qv_applied \gset
\if :qv_applied
\else

-- ---- Reporters that are not agents ----------------------------------------------------

alter table report
  alter column agent_id drop not null,
  drop constraint report_agent_id_fkey,
  add column operator text check (operator is null or btrim(operator) <> ''),
  add constraint report_reporter check ((agent_id is null) <> (operator is null));
comment on column report.agent_id is 'The reporting agent (in agent or agent_former); null for an operator.';
comment on column report.operator is 'The operator who made a central ban or unban (login@host); null for an agent.';
-- A ban's history: the reports without a ban by network (refused, expired, unbans).
create index report_network_unattached on report (network) where ban_id is null;

create table import_run (
  id          bigint generated always as identity primary key,
  operator    text not null,
  address     text not null,
  started_at  timestamptz not null default now(),
  finished_at timestamptz,
  source      text not null,
  jail        text not null,
  expires_at  timestamptz,
  description text,
  added       bigint not null default 0,
  already     bigint not null default 0,
  allowlisted bigint not null default 0,
  invalid     bigint not null default 0
);
comment on table import_run is
  'Blocklist imports: who, from what, into which jail, and what came of the lines. '
  'finished_at null: the import was interrupted (its committed batches stay).';

alter table ban
  alter column opened_by drop not null,
  drop constraint ban_opened_by_fkey,
  drop constraint ban_lifted_by_fkey,
  drop constraint ban_lift_reason_check,
  add constraint ban_lift_reason_check check (lift_reason in ('unban', 'expired', 'allowlist', 'operator')),
  add column opened_import bigint references import_run;
comment on column ban.opened_by is
  'The agent assumed to hold the ban from its opening (the reporter); null when no agent '
  'is (an operator''s ban, an import, a widened network).';
-- Earlier bans of a network (repeat offenders), a network's history.
create index ban_by_network on ban (network);

create table agent_former (
  id            bigint primary key,
  subject_dn    text not null,
  address       text not null,
  first_seen    timestamptz not null,
  last_seen     timestamptz not null,
  version_major integer,
  version_minor integer,
  version_patch integer,
  removed_at    timestamptz not null default now(),
  removed_by    text not null
);
comment on table agent_former is
  'Agents removed by an operator, kept so that the reports and bans naming them stay readable.';
create index agent_former_by_subject on agent_former (subject_dn);

-- ---- Ban policies -----------------------------------------------------------------------

create table ban_policy (
  singleton        boolean primary key default true check (singleton),
  repeat_offenders boolean not null default false,
  repeat_window    interval not null default '7 days' check (repeat_window > interval '0'),
  repeat_factor    numeric not null default 2 check (repeat_factor >= 1 and repeat_factor <= 1000),
  repeat_max       interval default '30 days' check (repeat_max is null or repeat_max > interval '0'),
  ipv6_prefixes    boolean not null default false,
  ipv6_prefix      integer not null default 64 check (ipv6_prefix between 16 and 127),
  updated_at       timestamptz not null default now(),
  updated_by       text not null default current_user
);
comment on table ban_policy is
  'The ban policies (one row): repeat offenders and IPv6 prefixes, both off by default. '
  'See the top of 004_operations.sql for the exact rules. repeat_max null: no cap.';
insert into ban_policy default values;

-- The network a report of p_network is kept under: p_network, or for a single IPv6
-- address its prefix when the policy says so and the prefix overlaps neither the
-- IPv4-mapped nor the NAT64 range nor an allowlist entry.
create function policy_network(p_network inet, p_policy ban_policy) returns inet
language plpgsql stable
as $$
declare
  v_wide inet;
begin
  if not p_policy.ipv6_prefixes or family(p_network) <> 6 or masklen(p_network) <> 128 then
    return p_network;
  end if;
  v_wide := network(set_masklen(p_network, p_policy.ipv6_prefix));
  if v_wide && inet '::ffff:0:0/96' or v_wide && inet '64:ff9b::/96'
     or exists (select 1 from allowlist w where w.network && v_wide) then
    return p_network;
  end if;
  return v_wide;
end
$$;

-- The expiry of a new ban of p_network reported at p_reported_at with p_expires_at, after
-- the repeat-offender policy.
create function policy_expiry(p_network inet, p_reported_at timestamptz, p_expires_at timestamptz,
                              p_policy ban_policy)
returns timestamptz
language plpgsql stable
as $$
declare
  v_n bigint;
  v_base float8;
  v_cap float8;
  v_secs float8;
begin
  if not p_policy.repeat_offenders or p_expires_at is null or p_expires_at <= p_reported_at then
    return p_expires_at;
  end if;
  select count(*) into v_n
    from ban b
   where b.network = p_network and b.opened_at > now() - p_policy.repeat_window;
  if v_n = 0 then
    return p_expires_at;
  end if;
  v_base := extract(epoch from p_expires_at - p_reported_at)::float8;
  -- Without a cap, beyond 100 years is permanent.
  v_cap := coalesce(extract(epoch from p_policy.repeat_max)::float8, 3155760000.0);
  if ln(v_base) + v_n * ln(p_policy.repeat_factor::float8) >= ln(v_cap) then
    if p_policy.repeat_max is null then
      return null;
    end if;
    v_secs := v_cap;
  else
    v_secs := v_base * power(p_policy.repeat_factor::float8, v_n::float8);
  end if;
  return p_reported_at + make_interval(secs => greatest(v_secs, v_base));
end
$$;

-- Changes one policy setting; the value as text ("on"/"off", an interval, a number, or
-- "permanent" for no cap).
create function set_ban_policy(p_key text, p_value text) returns void
language plpgsql volatile
as $$
declare
  v_value text := lower(btrim(p_value));
begin
  perform 1 from ban_policy for update;
  if p_key in ('repeat_offenders', 'ipv6_prefixes') then
    if v_value not in ('on', 'off') then
      raise exception '%: expected on or off, not %', p_key, p_value using errcode = 'invalid_parameter_value';
    end if;
  end if;
  case p_key
    when 'repeat_offenders' then update ban_policy set repeat_offenders = (v_value = 'on');
    when 'ipv6_prefixes' then update ban_policy set ipv6_prefixes = (v_value = 'on');
    when 'repeat_window' then update ban_policy set repeat_window = v_value::interval;
    when 'repeat_factor' then update ban_policy set repeat_factor = v_value::numeric;
    when 'repeat_max' then
      update ban_policy set repeat_max = case when v_value = 'permanent' then null else v_value::interval end;
    when 'ipv6_prefix' then update ban_policy set ipv6_prefix = v_value::integer;
    else
      raise exception 'no ban policy setting %', p_key using errcode = 'invalid_parameter_value';
  end case;
  update ban_policy set updated_at = now(), updated_by = current_user;
exception
  when check_violation or invalid_datetime_format or invalid_text_representation
       or numeric_value_out_of_range or datetime_field_overflow or interval_field_overflow then
    raise exception '%: % is out of range (%)', p_key, p_value, sqlerrm using errcode = 'invalid_parameter_value';
end
$$;
comment on function set_ban_policy(text, text) is
  'Sets one ban policy: repeat_offenders, ipv6_prefixes (on/off), repeat_window (interval), '
  'repeat_factor (1 to 1000), repeat_max (interval, or permanent for no cap), ipv6_prefix (16 to 127).';

-- ---- Bans and unbans, whoever reports them ------------------------------------------------

-- One ban report of an agent (p_agent) or an operator (p_operator): refused, already
-- expired, joined to the active ban of its (network, jail), or a new ban. Returns the
-- outcome, the ban (null when refused or expired), its network and its expiry.
create function open_ban(
  p_network inet, p_jail text, p_reported_at timestamptz, p_expires_at timestamptz,
  p_agent bigint, p_operator text, p_address text, p_description text,
  out ban_id bigint, out outcome text, out network inet, out expires_at timestamptz)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_policy ban_policy;
  v_net inet;
  v_outcome text;
  v_cursor bigint;
  v_from bigint;
  v_to bigint;
  v_ban bigint;
  v_opened_by bigint;
  v_expires timestamptz;
  v_attempt integer := 0;
begin
  if p_agent is not null then
    -- Serializes with this agent's listings and confirmations (agent_settle).
    select a.cursor_id, a.sync_from, a.sync_to into v_cursor, v_from, v_to
      from agent a where a.id = p_agent for no key update;
    if not found then
      raise exception 'create_ban: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
    end if;
  end if;

  -- An allowlist entry being added makes this report wait and then see it; one
  -- added while this report is in flight waits for it and lifts what it opened.
  perform pg_advisory_xact_lock_shared(allowlist_lock_key());
  select * into v_policy from ban_policy;
  v_net := policy_network(p_network, v_policy);
  network := v_net;
  if exists (select 1 from allowlist w where w.network && v_net) then
    v_outcome := 'refused';
  elsif p_expires_at <= p_reported_at then
    v_outcome := 'expired';
  end if;
  if v_outcome is not null then
    insert into report (kind, outcome, agent_id, operator, address, reported_at, network, jail, expires_at, description)
    values ('ban', v_outcome, p_agent, p_operator, p_address, p_reported_at, p_network, p_jail, p_expires_at,
            p_description);
    outcome := v_outcome;
    return;
  end if;

  loop
    v_attempt := v_attempt + 1;
    -- An active ban of (network, jail): join it. Waits for a lift in flight,
    -- after which the row no longer matches and a new ban is opened.
    select b.id, b.opened_by into v_ban, v_opened_by
      from ban b
     where b.network = v_net and b.jail = p_jail and b.unban_id is null
       for update;
    if found then
      v_outcome := 'joined';
      update ban b
         set expires_at = case when b.expires_at is null or p_expires_at is null then null
                               else greatest(b.expires_at, p_expires_at) end,
             last_report_at = greatest(b.last_report_at, p_reported_at)
       where b.id = v_ban
      returning b.expires_at into v_expires;
      -- The reporter's host holds the ban now, unless the ban is wider than its report.
      if p_agent is not null and v_net = p_network then
        if assumed_held(v_ban, null, v_opened_by, p_agent, v_cursor, v_from, v_to) then
          delete from agent_ban k where k.agent_id = p_agent and k.ban_id = v_ban;
        else
          insert into agent_ban as k (agent_id, ban_id, held) values (p_agent, v_ban, true)
          on conflict (agent_id, ban_id) do update set held = true;
        end if;
      end if;
    else
      v_outcome := 'opened';
      v_expires := policy_expiry(v_net, p_reported_at, p_expires_at, v_policy);
      perform reserve_action_ids();
      insert into ban as b (id, network, jail, opened_by, expires_at, last_report_at)
      values (nextval('action_id_seq'), v_net, p_jail, case when v_net = p_network then p_agent end,
              v_expires, p_reported_at)
      on conflict (network, jail) where unban_id is null do nothing
      returning b.id into v_ban;
    end if;
    if v_ban is not null then
      insert into report (kind, outcome, agent_id, operator, address, reported_at, network, jail, expires_at,
                          description, ban_id)
      values ('ban', v_outcome, p_agent, p_operator, p_address, p_reported_at, p_network, p_jail, p_expires_at,
              p_description, v_ban);
      ban_id := v_ban;
      outcome := v_outcome;
      expires_at := v_expires;
      return;
    end if;
    -- Another transaction opened it meanwhile (and has committed): join it.
    if v_attempt >= 5 then
      raise exception 'create_ban: (%, %) keeps changing under concurrent reports', v_net, p_jail
        using errcode = 'serialization_failure';
    end if;
  end loop;
end
$$;

-- One unban report of an agent or an operator: lifts every active ban equal to or inside
-- its network (after the IPv6 prefix policy), in every jail, locked in id order so that
-- concurrent unbans cannot deadlock. Returns the report and the unban ids, in ban order.
create function lift_network(p_network inet, p_reported_at timestamptz, p_agent bigint, p_operator text,
                             p_address text, p_description text,
                             out report_id bigint, out unban_ids bigint[])
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_policy ban_policy;
  v_network inet;
  v_ids bigint[];
begin
  select * into v_policy from ban_policy;
  v_network := policy_network(p_network, v_policy);
  select array_agg(s.id order by s.id) into v_ids
    from (select b.id from ban b
           where b.unban_id is null and b.network <<= v_network
           order by b.id
             for update) s;
  insert into report (kind, outcome, agent_id, operator, address, reported_at, network, description)
  values ('unban', case when v_ids is null then 'unmatched' else 'lifted' end,
          p_agent, p_operator, p_address, p_reported_at, p_network, p_description)
  returning report.id into report_id;
  if v_ids is not null then
    unban_ids := array(select x from lift_bans(v_ids, p_agent, report_id,
                                               case when p_agent is null then 'operator' else 'unban' end) as x);
  end if;
end
$$;

create or replace function create_ban(
  p_network inet, p_jail text, p_reported_at timestamptz, p_expires_at timestamptz,
  p_agent bigint, p_address text, p_description text)
returns table (ban_id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_ban bigint;
begin
  if p_network is null or p_jail is null or p_reported_at is null or p_agent is null or p_address is null then
    raise exception 'create_ban: network, jail, time, agent and address are required'
      using errcode = 'null_value_not_allowed';
  end if;
  select o.ban_id into v_ban
    from open_ban(p_network, p_jail, p_reported_at, p_expires_at, p_agent, null, p_address, p_description) o;
  if v_ban is not null then
    ban_id := v_ban;
    return next;
  end if;
end
$$;

create or replace function create_unban(p_network inet, p_reported_at timestamptz, p_agent bigint, p_address text)
returns table (unban_id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
begin
  if p_network is null or p_reported_at is null or p_agent is null or p_address is null then
    raise exception 'create_unban: network, time, agent and address are required'
      using errcode = 'null_value_not_allowed';
  end if;
  if not exists (select 1 from agent a where a.id = p_agent) then
    raise exception 'create_unban: unknown agent id %', p_agent using errcode = 'foreign_key_violation';
  end if;
  return query select unnest(l.unban_ids) from lift_network(p_network, p_reported_at, p_agent, null, p_address, null) l;
end
$$;

-- Where an operator's statement comes from.
create function operator_address() returns text
language sql stable
as $$ select coalesce(host(inet_client_addr()), 'local') $$;

-- The expiry of an operator's ban: an absolute time, a number of seconds from now, or none.
create function operator_expiry(p_for_seconds bigint, p_until timestamptz) returns timestamptz
language sql stable
as $$ select coalesce(p_until, now() + p_for_seconds * interval '1 second') $$;

create function operator_ban(p_network inet, p_jail text, p_for_seconds bigint, p_until timestamptz,
                             p_operator text, p_reason text)
returns table (ban_id bigint, outcome text, network inet, expires_at timestamptz, allowlisted cidr)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  o record;
begin
  if p_network is null or p_jail is null or p_operator is null then
    raise exception 'operator_ban: network, jail and operator are required' using errcode = 'null_value_not_allowed';
  end if;
  select * into o
    from open_ban(p_network, p_jail, now(), operator_expiry(p_for_seconds, p_until), null, p_operator,
                  operator_address(), p_reason);
  ban_id := o.ban_id;
  outcome := o.outcome;
  network := o.network;
  expires_at := o.expires_at;
  if o.outcome = 'refused' then
    select w.network into allowlisted from allowlist w where w.network && o.network order by w.network limit 1;
  end if;
  return next;
end
$$;
comment on function operator_ban(inet, text, bigint, timestamptz, text, text) is
  'A central ban by an operator: opens or joins the ban of (network, jail) like an agent''s '
  'report, sent to every agent. outcome: opened, joined, refused (allowlisted: the entry), '
  'expired (the expiry is not in the future).';

create function operator_unban(p_network inet, p_operator text, p_reason text)
returns table (ban_id bigint, network inet, jail text, unban_id bigint)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_report bigint;
begin
  if p_network is null or p_operator is null then
    raise exception 'operator_unban: network and operator are required' using errcode = 'null_value_not_allowed';
  end if;
  select l.report_id into v_report from lift_network(p_network, now(), null, p_operator, operator_address(), p_reason) l;
  return query
    select b.id, b.network, b.jail, b.unban_id from ban b where b.lifted_report = v_report order by b.id;
end
$$;
comment on function operator_unban(inet, text, text) is
  'A central unban by an operator: lifts every active ban equal to or inside the network, in '
  'every jail; every agent that holds one is sent its unban. Returns the bans lifted.';

-- ---- Imports ------------------------------------------------------------------------------

create function import_begin(p_operator text, p_source text, p_jail text, p_for_seconds bigint,
                             p_until timestamptz, p_description text)
returns bigint
language sql volatile
as $$
  insert into import_run (operator, address, source, jail, expires_at, description)
  values (p_operator, operator_address(), p_source, p_jail, operator_expiry(p_for_seconds, p_until), p_description)
  returning id
$$;

-- One batch of an import, in the caller's transaction: p_networks holds one network per
-- line (as inet reads it). Counts every line once: added (opened a ban), already (joined
-- an active ban, or repeated a line before it), allowlisted (refused).
create function import_batch(p_import bigint, p_networks text,
                             out added bigint, out already bigint, out allowlisted bigint)
language plpgsql volatile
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
                                where b.network = n.net and b.jail = v_run.jail and b.unban_id is null)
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

create function import_finish(p_import bigint, p_invalid bigint) returns void
language sql volatile
as $$
  update import_run set finished_at = now(), invalid = p_invalid where id = p_import
$$;

-- ---- Agents ---------------------------------------------------------------------------------

-- The name an agent id stands for, current or former.
create function agent_name(p_agent bigint) returns text
language sql stable
as $$
  select coalesce((select a.subject_dn from agent a where a.id = p_agent),
                  (select f.subject_dn || ' (removed)' from agent_former f where f.id = p_agent),
                  'agent #' || p_agent)
$$;

-- Forgets the agent with this id (see the rules at the top) and returns it.
create function forget_agent(p_agent bigint, p_removed_by text)
returns table (id bigint, subject_dn text, last_seen timestamptz)
language sql volatile
as $$
  with d as (
    delete from agent a where a.id = p_agent
    returning a.id, a.subject_dn, a.address, a.first_seen, a.last_seen,
              a.version_major, a.version_minor, a.version_patch
  ), f as (
    insert into agent_former (id, subject_dn, address, first_seen, last_seen,
                              version_major, version_minor, version_patch, removed_by)
    select d.id, d.subject_dn, d.address, d.first_seen, d.last_seen,
           d.version_major, d.version_minor, d.version_patch, p_removed_by
      from d
    returning agent_former.id
  )
  select d.id, d.subject_dn, d.last_seen from d
$$;

create function remove_agent(p_subject_dn text, p_removed_by text)
returns table (id bigint, subject_dn text, last_seen timestamptz)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_agent bigint;
begin
  -- Waits for the agent's request in flight, if any.
  select a.id into v_agent from agent a where a.subject_dn = p_subject_dn for update;
  if not found then
    raise exception 'no agent with subject %', p_subject_dn using errcode = 'no_data_found';
  end if;
  return query select f.id, f.subject_dn, f.last_seen from forget_agent(v_agent, p_removed_by) f;
end
$$;
comment on function remove_agent(text, text) is
  'Forgets an agent: its row and beliefs go, its name stays in agent_former; its bans stay. '
  'When it comes back it is a new agent with a full sync. Fails when no agent has the subject.';

create function remove_stale_agents(p_seconds bigint, p_removed_by text)
returns table (id bigint, subject_dn text, last_seen timestamptz)
language plpgsql volatile
as $$
#variable_conflict use_column
declare
  v_agent bigint;
begin
  for v_agent in
    select a.id from agent a where a.last_seen < now() - p_seconds * interval '1 second'
     order by a.subject_dn for update
  loop
    return query select f.id, f.subject_dn, f.last_seen from forget_agent(v_agent, p_removed_by) f;
  end loop;
end
$$;
comment on function remove_stale_agents(bigint, text) is
  'Forgets every agent not seen for the given number of seconds; returns them.';

-- Every agent with what it has still to apply: how many actions, and since when the
-- oldest has waited (the later of the action's creation and the agent's first request).
create function agent_overview()
returns table (id bigint, subject_dn text, address text, first_seen timestamptz, last_seen timestamptz,
               version text, pending bigint, pending_since timestamptz)
language sql stable
set jit = off
as $$
  with p as (
    select p.agent_id, count(*) as n,
           min(coalesce(bb.opened_at, bu.lifted_at)) as since
      from pending_actions(array(select a.id from agent a)) p
      left join ban bb on p.action = 'ban' and bb.id = p.id
      left join ban bu on p.action = 'unban' and bu.unban_id = p.id
     group by p.agent_id
  )
  select a.id, a.subject_dn, a.address, a.first_seen, a.last_seen,
         case when a.version_major is not null
              then a.version_major || '.' || a.version_minor || '.' || a.version_patch end,
         coalesce(p.n, 0),
         case when p.n is not null then greatest(p.since, a.first_seen) end
    from agent a left join p on p.agent_id = a.id
   order by a.subject_dn
$$;

create function fleet_status(p_recent interval)
returns table (schema_version integer, agents bigint, stale_agents bigint, active_bans bigint,
               allowlist_entries bigint, lag_since timestamptz, lag_agent text, now timestamptz)
language sql stable
as $$
  with o as (select * from agent_overview())
  select (select max(v.version) from schema_version v),
         (select count(*) from o),
         (select count(*) from o where o.last_seen < now() - p_recent),
         (select count(*) from ban b where b.unban_id is null and (b.expires_at is null or b.expires_at > now())),
         (select count(*) from allowlist),
         l.pending_since, l.subject_dn, now()
    from (select 1) one
    left join lateral (select o.pending_since, o.subject_dn from o
                        where o.last_seen >= now() - p_recent and o.pending_since is not null
                        order by o.pending_since limit 1) l on true
$$;
comment on function fleet_status(interval) is
  'Counts, and the fleet''s lag: the oldest action still waiting for an agent seen within '
  'p_recent (lag_since, the agent); agents not seen within p_recent are stale.';

-- ---- Bans, read -------------------------------------------------------------------------------

-- Who opened a ban: the agent that reported it first, the operator, or the import.
create function ban_opener(p_ban bigint, p_opened_by bigint, p_import bigint) returns text
language sql stable
as $$
  select coalesce(
    (select 'import #' || r.id || ' by ' || r.operator from import_run r where r.id = p_import),
    (select coalesce('operator ' || r.operator, agent_name(r.agent_id))
       from report r where r.ban_id = p_ban and r.outcome = 'opened' order by r.id limit 1),
    agent_name(p_opened_by))
$$;

-- Who lifted a ban: the agent of the unban, the operator, the sweep or the allowlist.
create function ban_lifter(p_reason text, p_lifted_by bigint, p_report bigint) returns text
language sql stable
as $$
  select case p_reason
           when 'unban' then agent_name(p_lifted_by)
           when 'operator' then coalesce('operator ' || (select r.operator from report r where r.id = p_report),
                                         'operator')
           when 'expired' then 'sweep'
           when 'allowlist' then 'allowlist'
         end
$$;

-- Bans in id order after p_after: the active ones (not yet expired), or all; optionally
-- of one jail and inside one network.
create function ban_list(p_state text, p_jail text, p_within inet, p_after bigint, p_limit integer)
returns table (id bigint, network inet, jail text, opened_at timestamptz, opened_by text,
               expires_at timestamptz, state text, lifted_at timestamptz, lifted_by text, lift_reason text)
language sql stable
as $$
  select b.id, b.network, b.jail, b.opened_at, ban_opener(b.id, b.opened_by, b.opened_import),
         b.expires_at,
         case when b.unban_id is not null then 'lifted'
              when b.expires_at <= now() then 'expired' else 'active' end,
         b.lifted_at, ban_lifter(b.lift_reason, b.lifted_by, b.lifted_report),
         case b.lift_reason when 'expired' then 'sweep' else b.lift_reason end
    from ban b
   where b.id > p_after
     and (p_state = 'all' or (b.unban_id is null and (b.expires_at is null or b.expires_at > now())))
     and (p_jail is null or b.jail = p_jail)
     and (p_within is null or b.network <<= p_within)
   order by b.id
   limit p_limit
$$;

-- The bans whose network overlaps p_network: inside it (an index range), or containing
-- it (one index range per shorter prefix length: the values of one prefix length and
-- one prefix are adjacent in inet order, whatever their host bits).
create function bans_overlapping(p_network inet) returns setof bigint
language sql stable
as $$
  select b.id from ban b where b.network <<= p_network
  union
  select b.id
    from generate_series(0, masklen(p_network) - 1) l
    join ban b on b.network between network(set_masklen(p_network, l))::inet and broadcast(set_masklen(p_network, l))
                and masklen(b.network) = l
$$;

create function address_bans(p_network inet)
returns table (id bigint, network inet, jail text, opened_at timestamptz, opened_by text,
               expires_at timestamptz, state text, lifted_at timestamptz, lifted_by text, lift_reason text)
language sql stable
as $$
  select b.id, b.network, b.jail, b.opened_at, ban_opener(b.id, b.opened_by, b.opened_import),
         b.expires_at,
         case when b.unban_id is not null then 'lifted'
              when b.expires_at <= now() then 'expired' else 'active' end,
         b.lifted_at, ban_lifter(b.lift_reason, b.lifted_by, b.lifted_report),
         case b.lift_reason when 'expired' then 'sweep' else b.lift_reason end
    from ban b
   where b.id in (select bans_overlapping(p_network))
   order by b.id
$$;

-- Every report about networks overlapping p_network: those of its bans (the unbans that
-- lifted them included), and those that opened no ban (refused, expired, unbans).
create function address_reports(p_network inet)
returns table (id bigint, kind text, outcome text, reporter text, address text, reported_at timestamptz,
               network inet, jail text, expires_at timestamptz, description text, ban_id bigint)
language sql stable
as $$
  with bans as materialized (select x as id from bans_overlapping(p_network) x),
  r as (
    select r.id from report r join bans on r.ban_id = bans.id
    union
    select b.lifted_report from ban b join bans on b.id = bans.id where b.lifted_report is not null
    union
    select r.id from report r where r.ban_id is null and r.network <<= p_network
    union
    select r.id
      from generate_series(0, masklen(p_network) - 1) l
      join report r on r.ban_id is null
                   and r.network between network(set_masklen(p_network, l))::inet
                                     and broadcast(set_masklen(p_network, l))
                   and masklen(r.network) = l
  )
  select x.id, x.kind, x.outcome, coalesce('operator ' || x.operator, agent_name(x.agent_id)), x.address,
         x.reported_at, x.network, x.jail, x.expires_at, x.description, x.ban_id
    from report x join r on r.id = x.id
   order by x.id
$$;

-- The distinct networks of the active bans, in inet order after p_after (for export).
create function active_networks(p_after inet, p_limit integer) returns setof inet
language sql stable
as $$
  select distinct b.network
    from ban b
   where b.unban_id is null and (b.expires_at is null or b.expires_at > now())
     and (p_after is null or b.network > p_after)
   order by b.network
   limit p_limit
$$;

-- What a prune with this horizon would remove now: the lifted bans (and reports) that
-- prune_history would delete, by its rule, when lifts and reports were recorded in
-- time order (a transaction that committed late may leave a few for the next run).
create function history_prunable(p_horizon timestamptz, out bans bigint, out reports bigint)
language sql stable
as $$
  with p as materialized (
    select c.id, c.lifted_report
      from ban c
     where c.unban_id is not null and c.lifted_at < p_horizon
       and not exists (select 1 from agent_ban k where k.ban_id = c.id and k.held)
       and not exists (select 1 from agent g
                        where g.cursor_id >= c.id and g.cursor_id < c.unban_id
                          and not (c.id > g.sync_from and c.id <= g.sync_to))
       and not exists (select 1 from agent g where g.id = c.opened_by and g.cursor_id < c.unban_id)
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

insert into schema_version (version, name) values (4, '004_operations');
\endif
commit;
