-- Ban store: tables, indexes and the allowlist.
--
-- Design
-- ------
-- Vocabulary. A ban is "network N is banned in jail J", keyed by the exact inet
-- value and the jail text; at most one ban per (N, J) is active (unban_id is
-- null) at a time. Every report an agent makes is kept in `report` for audit.
--
-- One global action log. Every action an agent may have to apply takes its id
-- from the sequence `action_id_seq`: a ban's own id is its "ban" action, and
-- lifting it gives it an `unban_id`, its "unban" action. So the log is the ban
-- table itself, read through two indexes, and ids order the actions: an unban
-- always gets a higher id than its ban, and a re-ban of (N, J) a higher id
-- than the unban before it (its writer waits for the lift to commit).
--
-- Per-agent position, O(1) per agent. An agent keeps `cursor_id` and
-- `floor_id` (floor <= cursor), plus `agent_ack` rows: confirmations of actions
-- it is not yet past. For action id x and agent A:
--   x > cursor            ahead:  judged one by one (pending or not);
--   floor < x <= cursor   behind: settled; a ban behind the cursor is held by A
--                          unless its unban is behind too;
--   x <= floor            floor region: A holds such a ban only if it acked it
--                          (a new agent starts with floor = cursor = the log's
--                          end, so every active ban is pending: the full sync).
-- A holds ban b when it opened b, reported b while active (rule of the joined
-- report: an ack), confirmed b's "ban" action, or by the behind rule above.
-- Pending for A:
--   "ban"   b active, not expired, not held by A, b ahead or in the floor region;
--   "unban" b lifted, unban ahead, A holds b, A did not report that unban,
--           A has not confirmed it, and A does not hold the active re-ban of
--           the same (N, J) (that later ban is what A's host must keep).
-- Confirming acks the ids that are pending for A (and a "ban" of a lifted ban
-- whose unban is still ahead: A applied it, so it now gets the unban); then
-- the cursor moves up to just below the first action that still blocks it, and
-- the floor drops to the last ban of its region still unsettled; acks that
-- end up behind are deleted. A lifted ban A never held is passed only
-- together with its unban (listing passes it only after late_confirm_window()).
--
-- Commit order. Ids come from a sequence, so a writer may commit an id lower
-- than one already visible. A writer therefore takes, before its first id, a
-- shared advisory lock keyed by the sequence position it read
-- (reserve_action_ids), and a cursor never moves past the sequence position
-- read before, nor past the lowest position held by a writer in flight: every
-- id at or below a cursor is committed (or rolled back) for good.
--
-- Cost. Listing for an up-to-date agent: its row and the sequence position
-- (plus two index probes above its cursor once ids were handed out there). A
-- full sync is one pass over the partial index of active bans, in id order;
-- confirming it is one pass joined by hash with the confirmed ids.
-- Ban, unban and sweep touch only the bans concerned, never per-agent rows.
--
-- Concurrency (READ COMMITTED). Two bans of one (N, J): the partial unique
-- index and ON CONFLICT; the loser joins the winner's ban. Ban vs unban of one
-- network: both lock the ban row (unbans in id order); a ban that waited for a
-- lift opens a new ban. Sweeps lock with SKIP LOCKED, so two sweeps never lift
-- a ban twice nor wait for each other. Confirmations and reports of one agent
-- serialize on the agent row, which every request updates anyway.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select to_regclass('schema_version') is not null as qv_has_version \gset
\if :qv_has_version
select exists (select 1 from schema_version where version = 1) as qv_applied \gset
\else
\set qv_applied false
\endif
\if :qv_applied
\else

create table schema_version (
  version    integer primary key,
  name       text not null,
  applied_at timestamptz not null default now()
);
comment on table schema_version is
  'Schema files applied to this database; each file applies itself only once.';

create sequence action_id_seq as bigint cache 1;
comment on sequence action_id_seq is
  'Ids of the global action log: ban.id ("ban" actions) and ban.unban_id ("unban" actions). '
  'Must keep cache 1: writers read its last value (see reserve_action_ids).';

create table agent (
  id              bigint generated always as identity primary key,
  subject_dn      text not null unique,
  address         text not null,
  first_seen      timestamptz not null,
  last_seen       timestamptz not null,
  version_major   integer,
  version_minor   integer,
  version_patch   integer,
  cursor_id       bigint not null,
  floor_id        bigint not null,
  last_confirm_at timestamptz,
  check (floor_id >= 0 and floor_id <= cursor_id),
  check (num_nulls(version_major, version_minor, version_patch) in (0, 3))
);
comment on table agent is
  'Agents, one per certificate subject. cursor_id/floor_id: position in the action log.';

create table ban (
  id            bigint primary key,            -- the "ban" action id
  network       inet not null,
  jail          text not null,
  opened_by     bigint not null references agent,
  opened_at     timestamptz not null default now(),
  expires_at    timestamptz,                   -- null: no expiry
  last_report_at timestamptz not null,
  unban_id      bigint unique,                 -- the "unban" action id; null while active
  lifted_at     timestamptz,
  lifted_by     bigint references agent,       -- null for the sweep and the allowlist
  lifted_report bigint,
  lift_reason   text check (lift_reason in ('unban', 'expired', 'allowlist')),
  check ((unban_id is null) = (lifted_at is null) and (unban_id is null) = (lift_reason is null)),
  check (unban_id is null or unban_id > id)
);
comment on table ban is
  'Bans: active while unban_id is null. id and unban_id are ids of the action log.';

-- Active bans by action id: new-agent sync and bans above a cursor.
create index ban_active_by_id on ban (id) include (network, jail, expires_at, opened_by)
  where unban_id is null;
-- At most one active ban per (network, jail).
create unique index ban_active_key on ban (network, jail) where unban_id is null;
-- Unbans of covering networks.
create index ban_active_network on ban using gist (network inet_ops) where unban_id is null;
-- The sweep.
create index ban_active_expiry on ban (expires_at)
  where unban_id is null and expires_at is not null;

create table report (
  id          bigint generated always as identity primary key,
  kind        text not null check (kind in ('ban', 'unban')),
  outcome     text not null check (outcome in
                ('opened', 'joined', 'refused', 'expired', 'lifted', 'unmatched')),
  agent_id    bigint not null references agent,
  address     text not null,
  reported_at timestamptz not null,
  recorded_at timestamptz not null default now(),
  network     inet not null,
  jail        text,
  expires_at  timestamptz,
  description text,
  ban_id      bigint references ban,
  check ((kind = 'ban') = (jail is not null))
);
comment on table report is
  'Every ban and unban report as received, kept for audit. outcome: opened (a new ban), '
  'joined (an active ban), refused (allowlist), expired (expiry not after the report time), '
  'lifted (the unban lifted bans: ban.lifted_report), unmatched (no active ban matched).';
create index report_by_ban on report (ban_id) where ban_id is not null;

alter table ban add foreign key (lifted_report) references report;

create table agent_ack (
  agent_id  bigint not null references agent,
  action_id bigint not null,
  primary key (agent_id, action_id)
);
comment on table agent_ack is
  'Confirmations an agent made of actions it is not yet past (above its cursor, '
  'or in its floor region while a full sync is being confirmed).';

create table allowlist (
  network  cidr primary key,
  comment  text not null check (btrim(comment) <> ''),
  added_at timestamptz not null default now(),
  added_by text not null default current_user
);
create index allowlist_network on allowlist using gist (network inet_ops);
comment on table allowlist is
  'Networks that are never banned: a ban report whose network is inside an entry, or '
  'contains one, is recorded as refused. Manage with allowlist_add(network, comment), '
  'allowlist_remove(network) and allowlist_list().';
comment on column allowlist.comment is 'Why the network is allowlisted (required).';

insert into schema_version (version, name) values (1, '001_ban_store');
\endif
commit;
