-- An import's probe for the active bans of a batch's networks stays on the btree indexes.
-- The planner prices an equality probe of the GiST index on active networks below a btree
-- probe, but with many bans of nearby addresses each such probe descends dozens of its
-- pages (about 65 pages, over a millisecond, at 600,000 bans in one /8); once the table's
-- statistics said so, every batch's probe of 5,000 networks took that path: 4 to 15 s a
-- batch instead of under 0.1 s, and an import of 1,000,000 lines slowed down tenfold past
-- its first 250,000. A GiST index can serve "network = any(array)" only through a bitmap
-- scan, so without bitmap scans the probe can only be a btree scan ((network, jail) of
-- the active bans, or network); nothing else in the batch needs one.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 7) as qv_applied \gset
\if :qv_applied
\else

alter function import_batch(bigint, text) set enable_bitmapscan = off;

insert into schema_version (version, name) values (7, '007_import_btree_probe');
\endif
commit;
