-- Half of each page of the agent table is left free, so that the update a request makes to
-- its agent's row keeps the new version on the row's page.
--
-- No index covers a column that a request writes, so such an update adds no index entry
-- when the new version fits on the old one's page; the page's earlier versions are
-- reclaimed as it is read again. A wake brings back every waiting agent, and the agents
-- of one page come back in the same few transactions, whose new versions must all fit
-- beside the old ones until those commit: hence room for one new version of every row.
-- The table stays small (an agent's row is about 150 bytes: 10,000 agents in about 3 MB).
--
-- A database created before this file gets the room on a page as the page is filled anew
-- (VACUUM FULL agent does it at once).

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 21) as qv_applied \gset
\if :qv_applied
\else

alter table agent set (fillfactor = 50);

insert into schema_version (version, name) values (21, '021_agent_rows_in_place');
\endif
commit;
