-- The bans list names who opened each ban from joins of its own statement. Through
-- ban_opener, each listed ban ran a function of its own (an import, then the ban's
-- first opening report, then the agent): about 90 microseconds a ban, so a page of
-- 5,000 bans took half a second and listing or exporting 600,000 bans one or two
-- minutes. The import and the opening report are now joined, one index probe each;
-- the names are the same (ban_opener stays for a single ban's history).

begin;
select pg_advisory_xact_lock(8247305717390001) as qv_lock \gset
select exists (select 1 from schema_version where version = 11) as qv_applied \gset
\if :qv_applied
\else

-- Bans in id order after p_after: the active ones (not yet expired), or all; optionally
-- of one jail and inside one network. Each call is planned for its values (010).
create or replace function ban_list(p_state text, p_jail text, p_within inet, p_after bigint, p_limit integer)
returns table (id bigint, network inet, jail text, opened_at timestamptz, opened_by text,
               expires_at timestamptz, state text, lifted_at timestamptz, lifted_by text, lift_reason text)
language plpgsql stable
set plan_cache_mode = force_custom_plan
as $$
#variable_conflict use_column
begin
  return query
  select b.id, b.network, b.jail, b.opened_at,
         coalesce('import #' || i.id || ' by ' || i.operator, o.name, agent_name(b.opened_by)),
         b.expires_at,
         case when b.unban_id is not null then 'lifted'
              when b.expires_at <= now() then 'expired' else 'active' end,
         b.lifted_at, ban_lifter(b.lift_reason, b.lifted_by, b.lifted_report),
         case b.lift_reason when 'expired' then 'sweep' else b.lift_reason end
    from ban b
    left join import_run i on i.id = b.opened_import
    left join lateral (select coalesce('operator ' || r.operator, agent_name(r.agent_id)) as name
                         from report r
                        where r.ban_id = b.id and r.outcome = 'opened'
                        order by r.id
                        limit 1) o on true
   where b.id > p_after
     and (p_state = 'all' or (b.unban_id is null and (b.expires_at is null or b.expires_at > now())))
     and (p_jail is null or b.jail = p_jail)
     and (p_within is null or b.network <<= p_within)
   order by b.id
   limit p_limit;
end
$$;

insert into schema_version (version, name) values (11, '011_ban_list_openers');
\endif
commit;
