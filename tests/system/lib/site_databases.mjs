// A domain's databases do not outlive it: its deletion dumps and drops them with their users, and
// while the installed MariaDB is stopped nothing of the domain is removed.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const DOMAIN = 'daten.test';
const DB = 'daten_test_kunden';

// Needs a logged-in api; leaves no domain behind and MariaDB running (as a server has it), so
// every later deletion can check the databases of its domain.
export function siteDatabasesTests(ctx) {
  it("refuses a domain's deletion while MariaDB is stopped, then takes its databases along", async () => {
    const { sys, api } = ctx;
    await sys.ok('systemctl stop mariadb');
    const created = await api('POST', '/api/domains', { domain: DOMAIN, php: '8.2', www: false });
    assert.equal(created.status, 201, created.text);

    const refused = await api('DELETE', `/api/domains/${DOMAIN}`);
    assert.equal(refused.status, 400, refused.text);
    assert.match(refused.json.error, /^Datenbanken nicht geprüft: MariaDB nicht erreichbar: /);
    await ctx.fetchSite(DOMAIN, '/', /Diese Website wurde gerade eingerichtet\./);
    assert.equal((await sys.sh(`id w_daten_test`)).code, 0, 'the site user is kept');

    await sys.ok('systemctl start mariadb');
    const made = await api('POST', '/api/databases', { domain: DOMAIN, name: 'kunden' });
    assert.equal(made.status, 201, made.text);
    await sys.ok(`mariadb -e "CREATE TABLE ${DB}.k (name TEXT); INSERT INTO ${DB}.k VALUES ('Erika')"`);

    const deleted = await api('DELETE', `/api/domains/${DOMAIN}`);
    assert.equal(deleted.status, 200, deleted.text);
    assert.deepEqual(Object.keys(deleted.json), ['archive', 'databases']);
    const [dump] = deleted.json.databases;
    assert.match(dump, new RegExp(`^/var/www/\\.deleted/${DB}-\\d{8}-\\d{6}\\.sql$`));
    assert.equal(await ctx.statOf(dump), 'root:root 600 regular file');
    assert.match(await sys.ok(`cat ${dump}`), /Erika/);
    assert.equal((await sys.ok(`mariadb -N -B -e "SHOW DATABASES LIKE '${DB}'"`)).trim(), '');
    assert.equal((await sys.ok(`mariadb -N -B -e "SELECT COUNT(*) FROM mysql.user WHERE User = '${DB}'"`)).trim(), '0');
    const login = await sys.sh(`mariadb -u ${DB} -p'${made.json.password}' -e 'SELECT 1'`);
    assert.notEqual(login.code, 0, 'the database user still logs in');
    assert.equal((await sys.sh('id w_daten_test')).code, 1, 'the site user is removed');
  });
}
