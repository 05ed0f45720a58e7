// Applying schema/*.sql to a database that already has them changes nothing.
#include <gtest/gtest.h>

#include "pg_cluster.hpp"
#include "sql_client.hpp"

namespace qv::test {
namespace {

// Every catalog row of the database's own objects, with the transaction that wrote it.
const char* const kCatalogSnapshot = R"(
select string_agg(line, E'\n' order by line) from (
  select format('class %s %s %s %s', c.relname, c.relkind, c.relfilenode, c.xmin) as line
    from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public'
  union all
  select format('proc %s %s %s', p.proname, pg_get_function_identity_arguments(p.oid), p.xmin)
    from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname = 'public'
  union all
  select format('attr %s %s %s', a.attrelid::regclass, a.attname, a.xmin)
    from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace
   where n.nspname = 'public' and a.attnum > 0
  union all
  select format('constraint %s %s', c.conname, c.xmin)
    from pg_constraint c join pg_namespace n on n.oid = c.connamespace where n.nspname = 'public'
  union all
  select format('version %s %s %s', v.version, v.name, v.xmin) from schema_version v
) s
)";

// Each snapshot line ends in the xmin of its catalog row, so even a rewrite that leaves a
// definition the same shows up: a repeated "create or replace function" keeps the name and
// arguments but writes its pg_proc row anew, with a new xmin.
TEST(SchemaFiles, SecondApplicationChangesNothing) {
  auto& cluster = PgCluster::shared();
  // The snapshot reads schema_version, so the schema has to be in this database before the first
  // one is taken.
  auto db = cluster.fresh_database(true);
  Conn conn(cluster.conninfo(db));
  auto before = conn.value(kCatalogSnapshot);
  // Two equal snapshots prove little if they hold too little, so one known version and one known
  // routine must be in the first. The searched text stops before the xmin, which is not fixed.
  EXPECT_NE(before.find("version 1 001_ban_store"), std::string::npos);
  EXPECT_NE(before.find("proc list_changes_for_agent p_agent bigint"), std::string::npos);
  // The command is one string for a shell, hence the quoting; 2>&1 puts errors and notices into
  // the output that must be empty.
  auto out = run_command(shell_quote(source_dir() + "/scripts/dev-db") + " schema " + shell_quote(cluster.dir()) +
                         " " + shell_quote(db) + " 2>&1");
  EXPECT_EQ(out, "") << "a second application prints nothing";
  // Outside a transaction each statement sees what others have committed by then, so this
  // connection sees the script's work. The lines are sorted, so row order cannot make the texts
  // differ.
  EXPECT_EQ(conn.value(kCatalogSnapshot), before);
}

// Parameter names and result columns are compared along with the types, so renaming one fails
// here; default values are not part of the text.
TEST(SchemaFiles, RoutinesHaveTheContractSignatures) {
  auto& cluster = PgCluster::shared();
  Conn conn(cluster.conninfo(schema_database()));
  // A procedure has no result type and yields null there, which becomes "-", as for
  // confirm_actions.
  auto sig = conn.value(R"(
    select string_agg(format('%s %s(%s) %s', p.prokind, p.proname, pg_get_function_identity_arguments(p.oid),
                             coalesce(pg_get_function_result(p.oid), '-')), E'\n' order by p.proname)
      from pg_proc p join pg_namespace n on n.oid = p.pronamespace
     where n.nspname = 'public' and p.proname in ('create_or_update_agent', 'create_ban', 'create_unban',
           'list_changes_for_agent', 'confirm_actions', 'create_unban_expired'))");
  // The whole text must match, so a missing routine or a second overload of one fails too.
  EXPECT_EQ(sig,
            "p confirm_actions(IN p_agent bigint, IN p_ids bigint[], IN p_confirmed_at timestamp with time zone) -\n"
            "f create_ban(p_network inet, p_jail text, p_reported_at timestamp with time zone, p_expires_at "
            "timestamp with time zone, p_agent bigint, p_address text, p_description text) TABLE(ban_id bigint)\n"
            "f create_or_update_agent(p_subject_dn text, p_address text, p_seen timestamp with time zone, p_major "
            "integer, p_minor integer, p_patch integer, OUT id bigint) bigint\n"
            "f create_unban(p_network inet, p_reported_at timestamp with time zone, p_agent bigint, p_address text) "
            "TABLE(unban_id bigint)\n"
            "f create_unban_expired() TABLE(unban_id bigint)\n"
            "f list_changes_for_agent(p_agent bigint) TABLE(id bigint, action text, ip inet, jail text)");
}

}  // namespace
}  // namespace qv::test
