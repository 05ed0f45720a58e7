-- The active bans (not expired) by jail, the largest jails first.
select b.jail, count(*) as bans
  from ban b
 where b.unban_id is null and (b.expires_at is null or b.expires_at > now())
 group by b.jail
 order by count(*) desc, b.jail;
