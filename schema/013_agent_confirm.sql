-- Confirmations as a function: a request's one statement registers its agent and runs
-- the routine with the id the registration returned, and a query cannot CALL a
-- procedure. agent_confirm does exactly what confirm_actions does.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 13) as qv_applied \gset
\if :qv_applied
\else

create function agent_confirm(p_agent bigint, p_ids bigint[], p_confirmed_at timestamptz)
returns void
language plpgsql volatile
as $$
begin
  call confirm_actions(p_agent, p_ids, p_confirmed_at);
end
$$;
comment on function agent_confirm(bigint, bigint[], timestamptz) is
  'Records that the agent applied the actions p_ids, as confirm_actions does, for callers '
  'that cannot CALL (a query).';

insert into schema_version (version, name) values (13, '013_agent_confirm');
\endif
commit;
