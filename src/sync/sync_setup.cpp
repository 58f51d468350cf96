// Every table is owned by tarvik_owner (NOLOGIN), has row-level security forced on its
// owner too, and grants nothing to users: a user's role reaches the rows only through the
// SECURITY DEFINER functions below, each of which reads and writes the rows of
// session_user alone (the role that logged in; SET ROLE does not change it). So no user's
// role can alter or drop a policy or a table, nor read or count another's rows. The
// catalog still shows every role each table's size and row estimate. A function's
// search_path is fixed so that no object a user makes can stand in for one of these.
// public.tarvik_schema holds the version where the release of version 1 looks for it, so
// that such a client meets the version check and says to update, rather than making tables
// of its own.
#include "sync/sync_setup.h"

std::string sync_setup_sql() {
    std::string version = std::to_string(kServerSchemaVersion);
    return R"SQL(BEGIN;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tarvik_owner') THEN
    CREATE ROLE tarvik_owner NOLOGIN NOINHERIT;
  END IF;
END $$;
-- Version 1's tables, owned by the user's role that made them: kept aside, no longer used.
DO $$ BEGIN
  IF to_regclass('public.tarvik_rows') IS NOT NULL THEN ALTER TABLE public.tarvik_rows RENAME TO tarvik_rows_v1; END IF;
  IF to_regclass('public.tarvik_users') IS NOT NULL THEN ALTER TABLE public.tarvik_users RENAME TO tarvik_users_v1; END IF;
  IF (SELECT relowner::regrole::text FROM pg_class WHERE oid = to_regclass('public.tarvik_schema'))
      <> 'tarvik_owner' THEN
    ALTER TABLE public.tarvik_schema RENAME TO tarvik_schema_v1;
  END IF;
END $$;
CREATE TABLE IF NOT EXISTS public.tarvik_schema (version integer NOT NULL, database_id text NOT NULL);
ALTER TABLE public.tarvik_schema OWNER TO tarvik_owner;
INSERT INTO public.tarvik_schema (version, database_id)
  SELECT )SQL" + version + R"SQL(, md5(random()::text || clock_timestamp()::text)
  WHERE NOT EXISTS (SELECT 1 FROM public.tarvik_schema);
UPDATE public.tarvik_schema SET version = )SQL" + version + R"SQL( WHERE version < )SQL" + version + R"SQL(;
REVOKE ALL ON public.tarvik_schema FROM PUBLIC;
GRANT SELECT ON public.tarvik_schema TO PUBLIC;
CREATE SCHEMA IF NOT EXISTS tarvik AUTHORIZATION tarvik_owner;
ALTER SCHEMA tarvik OWNER TO tarvik_owner;
REVOKE ALL ON SCHEMA tarvik FROM PUBLIC;
GRANT USAGE ON SCHEMA tarvik TO PUBLIC;
CREATE TABLE IF NOT EXISTS tarvik.users (owner name PRIMARY KEY, seq bigint NOT NULL DEFAULT 0, key_check bytea);
CREATE TABLE IF NOT EXISTS tarvik.changes (
  owner name NOT NULL, seq bigint NOT NULL, machine bytea NOT NULL, number bigint NOT NULL,
  kind smallint NOT NULL, id bytea NOT NULL, prev bytea NOT NULL, sealed bytea NOT NULL,
  PRIMARY KEY (owner, seq), UNIQUE (owner, machine, number));
CREATE INDEX IF NOT EXISTS changes_id ON tarvik.changes (owner, id);
CREATE INDEX IF NOT EXISTS changes_deletions ON tarvik.changes (owner, seq) WHERE kind = 2;
ALTER TABLE tarvik.users OWNER TO tarvik_owner;
ALTER TABLE tarvik.changes OWNER TO tarvik_owner;
REVOKE ALL ON tarvik.users, tarvik.changes FROM PUBLIC;
ALTER TABLE tarvik.users ENABLE ROW LEVEL SECURITY;
ALTER TABLE tarvik.users FORCE ROW LEVEL SECURITY;
ALTER TABLE tarvik.changes ENABLE ROW LEVEL SECURITY;
ALTER TABLE tarvik.changes FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own ON tarvik.users;
CREATE POLICY own ON tarvik.users USING (owner = session_user) WITH CHECK (owner = session_user);
DROP POLICY IF EXISTS own ON tarvik.changes;
CREATE POLICY own ON tarvik.changes USING (owner = session_user) WITH CHECK (owner = session_user);

CREATE OR REPLACE FUNCTION tarvik.join() RETURNS void LANGUAGE sql SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS
  $f$ INSERT INTO tarvik.users (owner) VALUES (session_user) ON CONFLICT (owner) DO NOTHING $f$;
CREATE OR REPLACE FUNCTION tarvik.key_check() RETURNS bytea LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS
  $f$ SELECT key_check FROM tarvik.users WHERE owner = session_user $f$;
CREATE OR REPLACE FUNCTION tarvik.set_key_check(value bytea) RETURNS void LANGUAGE sql SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS
  $f$ UPDATE tarvik.users SET key_check = value WHERE owner = session_user AND key_check IS NULL $f$;
CREATE OR REPLACE FUNCTION tarvik.pending(after bigint) RETURNS bigint LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS
  $f$ SELECT count(*) FROM tarvik.changes WHERE owner = session_user AND seq > after $f$;
CREATE OR REPLACE FUNCTION tarvik.pull(after bigint, most bigint, deletions_only boolean)
  RETURNS TABLE (seq bigint, machine bytea, number bigint, kind smallint, id bytea, prev bytea, sealed bytea)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS
  $f$ SELECT c.seq, c.machine, c.number, c.kind, c.id, c.prev, c.sealed FROM tarvik.changes c
      WHERE c.owner = session_user AND c.seq > after AND (NOT deletions_only OR c.kind = 2)
      ORDER BY c.seq LIMIT most $f$;
CREATE OR REPLACE FUNCTION tarvik.held(ids bytea[]) RETURNS SETOF bytea LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS
  $f$ SELECT DISTINCT c.id FROM tarvik.changes c WHERE c.owner = session_user AND c.id = ANY (ids) $f$;
-- The counter row stays locked until the caller's statement commits: a role's changes
-- commit in the order of their numbers. A deletion empties the row's change it names,
-- keeping its last 16 bytes, the link that the next change of its machine names.
CREATE OR REPLACE FUNCTION tarvik.push(p_machine bytea, p_first bigint, p_kinds smallint[], p_ids bytea[],
    p_prevs bytea[], p_sealed bytea[]) RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
  how_many bigint := cardinality(p_kinds);
  base bigint;
BEGIN
  UPDATE tarvik.users SET seq = seq + how_many WHERE owner = session_user RETURNING seq - how_many INTO base;
  IF base IS NULL THEN RAISE EXCEPTION 'this role has no counter row'; END IF;
  INSERT INTO tarvik.changes (owner, seq, machine, number, kind, id, prev, sealed)
    SELECT session_user, base + v.o, p_machine, p_first + v.o - 1, v.kind, v.id, v.prev, v.sealed
    FROM unnest(p_kinds, p_ids, p_prevs, p_sealed) WITH ORDINALITY AS v (kind, id, prev, sealed, o);
  UPDATE tarvik.changes c SET sealed = substring(c.sealed FROM length(c.sealed) - 15)
    WHERE c.owner = session_user AND c.kind = 1 AND length(c.sealed) > 16
      AND c.id IN (SELECT v.id FROM unnest(p_kinds, p_ids) AS v (kind, id) WHERE v.kind = 2);
  RETURN base;
END $f$;
ALTER FUNCTION tarvik.join() OWNER TO tarvik_owner;
ALTER FUNCTION tarvik.key_check() OWNER TO tarvik_owner;
ALTER FUNCTION tarvik.set_key_check(bytea) OWNER TO tarvik_owner;
ALTER FUNCTION tarvik.pending(bigint) OWNER TO tarvik_owner;
ALTER FUNCTION tarvik.pull(bigint, bigint, boolean) OWNER TO tarvik_owner;
ALTER FUNCTION tarvik.held(bytea[]) OWNER TO tarvik_owner;
ALTER FUNCTION tarvik.push(bytea, bigint, smallint[], bytea[], bytea[], bytea[]) OWNER TO tarvik_owner;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA tarvik FROM PUBLIC;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA tarvik TO PUBLIC;
COMMIT;
)SQL";
}
