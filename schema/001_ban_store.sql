-- Ban store: tables and indexes. The rules of the store, which the routines in
-- 002_routines.sql carry out, are all on this page.
--
-- Bans. A ban is "network N is banned in jail J" (the exact inet value and the
-- jail text); at most one ban of (N, J) is active (unban_id null) at a time.
-- A ban report joins the active ban of (N, J) (the later expiry wins, none
-- wins over any) or opens a new one; a report whose network overlaps an
-- allowlist entry is refused, one whose expiry is not after its time is only
-- recorded. An unban report lifts every active ban equal to or inside its
-- network, in every jail; the sweep lifts the active bans whose expiry has
-- passed; adding an allowlist entry lifts the active bans it overlaps. `report`
-- keeps every report for audit; no rule reads it.
--
-- The action log. Opening ban b takes b.id from action_id_seq (the action
-- "ban b"); lifting it takes b.unban_id from the same sequence ("unban b"), so
-- an unban's id is above its ban's, and a re-ban of (N, J) above that unban.
-- A writer announces the position it read before taking ids
-- (reserve_action_ids), so the log's settled end is known: every id at or
-- below it is committed or rolled back for good (action_log_settled_end).
--
-- Belief. For every agent A and ban b the store keeps one belief: A's host
-- holds b, or not. A row (A, b, held) of agent_ban states it; without a row it
-- is assumed from A's position: its cursor and its full sync, the id range
-- (sync_from, sync_to] (assumed_held):
--   b.id inside the full sync                not held
--   b.id <= cursor                           held unless b.unban_id <= cursor
--   b.id > cursor                            held if A opened b
-- Due for A (its listing, in id order):
--   "ban b"    b active and not expired, and A does not hold b;
--   "unban b"  b lifted, A holds b, and A does not hold the active ban of the
--              same (N, J) (the host must keep that one).
-- Only what A says changes a belief of A:
--   - A reports a ban and joins b: A holds b;
--   - A confirms the id of "ban b": A holds b, even when b has been lifted
--     since (A applied it, so it gets the unban); the id of "unban b": A does
--     not hold b; any other id is ignored.
-- Listing, lifts and the sweep change no belief: the reporter of an unban
-- gets the unbans of the bans it held like every other holder, and a ban that
-- A confirms late still brings its unban, however often A listed meanwhile.
--
-- Positions. A new agent starts with cursor = sync_to = the settled end and
-- sync_from = 0, so every active ban is due (the full sync). Confirming moves
-- the cursor to the settled end and sync_from up to the highest full-sync ban
-- it confirms; listing moves the cursor to the settled end when that needs no
-- new row; both move sync_from on over lifted bans up to the next active one.
-- Whenever A's position or beliefs change, a row is kept exactly where the
-- belief differs from the assumption: A's rows are its due actions left
-- unconfirmed below the cursor and its joins of bans it is not assumed to
-- hold, never what it has confirmed (agent_settle).
--
-- Retention. prune_history deletes, in short batches, lifted bans lifted
-- before a horizon that no agent may still be due (no row says an agent holds
-- one, no agent's cursor lies between it and its unban outside its full sync,
-- its opener's cursor is past its unban), with their reports, and the reports
-- of no remaining ban; reports of active bans stay. A confirmation of a pruned
-- ban is ignored, so the horizon must exceed the longest time an agent takes
-- from listing to confirming.
--
-- Cost. Listing for an up-to-date agent reads its row, probes agent_ban and
-- reads the sequence. Listing and confirming read only the agent's rows, the
-- log above its cursor and (during a full sync) the active bans; a full sync
-- is one pass over the partial index of active bans. Ban, unban and sweep
-- touch only the bans concerned and, for a join, the reporter's row.
--
-- Concurrency (READ COMMITTED). Two bans of one (N, J): the partial unique
-- index and ON CONFLICT; the loser joins the winner's ban. Ban vs unban of one
-- network: both lock the ban row (unbans in id order); a ban that waited for a
-- lift opens a new ban. Ban reports and allowlist additions serialize on one
-- advisory lock (shared/exclusive), so no ban survives inside an entry. Sweeps
-- lock with SKIP LOCKED. An agent's requests serialize on its agent row, which
-- every request updates.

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
  'Ids of the action log: ban.id ("ban" actions) and ban.unban_id ("unban" actions). '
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
  sync_from       bigint not null,
  sync_to         bigint not null,
  last_confirm_at timestamptz,
  check (0 <= sync_from and sync_from <= sync_to and sync_to <= cursor_id),
  check (num_nulls(version_major, version_minor, version_patch) in (0, 3))
);
comment on table agent is
  'Agents, one per certificate subject. cursor_id: position in the action log; '
  '(sync_from, sync_to]: the bans of its full sync it has not yet confirmed past.';
-- Retention: agents whose cursor lies between a ban and its unban.
create index agent_cursor on agent (cursor_id);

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

-- Active bans by action id: full syncs and bans above a cursor.
create index ban_active_by_id on ban (id) include (network, jail, expires_at, opened_by)
  where unban_id is null;
-- At most one active ban per (network, jail).
create unique index ban_active_key on ban (network, jail) where unban_id is null;
-- Unbans of covering networks, allowlist overlaps.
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
-- Retention: an unban report stays while a ban it lifted stays.
create index ban_by_lifted_report on ban (lifted_report) where lifted_report is not null;

-- No foreign key to ban: retention may delete a ban while a late confirmation
-- of it writes a row; such a row refers to nothing and is ignored (and pruned).
create table agent_ban (
  agent_id bigint not null references agent on delete cascade,
  ban_id   bigint not null,
  held     boolean not null,
  primary key (agent_id, ban_id)
);
comment on table agent_ban is
  'Beliefs about what an agent''s host holds, kept only where they differ from what its '
  'position implies (assumed_held): its unconfirmed due actions and some of its joins.';
create index agent_ban_by_ban on agent_ban (ban_id);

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
