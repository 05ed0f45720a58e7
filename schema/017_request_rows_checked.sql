-- A request's statement refuses the rows its caller would refuse. The service sends a
-- request's statement and its COMMIT together, so a row it cannot use (a registration
-- of no row, of several or of a NULL id; a NULL where an id, an action, a network or a
-- jail is due) must make the statement itself fail, and the transaction then commits
-- nothing. The statement calls refuse_request_row only for such a row; its error has
-- SQLSTATE QV001 and the refusal as its message.

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 17) as qv_applied \gset
\if :qv_applied
\else

create or replace function refuse_request_row(p_message text)
returns boolean
language plpgsql volatile
as $$
begin
  raise exception using message = p_message, errcode = 'QV001';
end
$$;
comment on function refuse_request_row(text) is
  'Fails the calling statement with SQLSTATE QV001 and this message: a request''s row the '
  'service cannot use. Volatile, so that it runs only for such a row.';

insert into schema_version (version, name) values (17, '017_request_rows_checked');
\endif
commit;
