#include "agent/databases.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <mysql.h>
#include <mysqld_error.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/runner.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"
#include "proto/database.hpp"

namespace zorna::agent {
namespace {

constexpr size_t passwordLength = 24;
constexpr unsigned connectTimeoutSeconds = 5;
// Together with the connect timeout this bounds the wait on a hung server, during which the caller
// may be holding a name's mutex.
constexpr unsigned ioTimeoutSeconds = 120;

// The comment on every database the agent creates; db.list and the changing actions see only
// databases that carry it.
std::string mark() {
    // Changing this value would hide every database marked with the old one from dbList and make
    // ownDatabase deny it.
    return std::string(build::slug);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Installed means the server's socket is there or its program can be found the way the runner
// finds programs (core/process); a stopped server is installed but unreachable.
bool serverInstalled() {
    return exists(proto::dbSocket()) || findProgram("mariadbd").has_value();
}

// What db.list and a domain's deletion find in test mode.
std::vector<proto::DbInfo> sampleDatabases() {
    return {{"example_com_shop", "example_com_shop", 2637824},
            {"example_com_wp", "example_com_wp", 0}};
}

// The sample databases of one site's user.
std::vector<std::string> sampleDatabasesOf(std::string_view sysUser) {
    std::vector<std::string> names;
    for (const proto::DbInfo& db : sampleDatabases())
        if (proto::dbOfSysUser(db.name, sysUser))
            names.push_back(db.name);
    return names;
}

// One mutex per key, alive while someone holds or waits for it. The keys are database names
// and siteKey's, which no database name can equal.
std::shared_ptr<std::mutex> keyMutex(const std::string& key) {
    static std::mutex tableLock;
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::lock_guard guard(tableLock);
    std::shared_ptr<std::mutex> m = table[key].lock();
    if (!m) {
        std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
        m = std::make_shared<std::mutex>();
        table[key] = m;
    }
    return m;
}

// The key of all databases of one system user: held while one is created, and over a domain's
// deletion from the listing of its databases until the last is dropped.
std::string siteKey(std::string_view sysUser) {
    return proto::dbPrefix(sysUser) + "/";
}

// A connection as root over the server's Unix socket. Statements never appear in errors:
// some carry a password.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open() {
        static std::once_flag libraryInit;
        // The library's initialisation is not thread-safe, and mysql_init would otherwise trigger
        // it implicitly from whichever threads come first.
        std::call_once(libraryInit, [] { (void)mysql_library_init(0, nullptr, nullptr); });
        // The handle is owned from here on, so each early return below closes it through the
        // destructor.
        std::unique_ptr<Connection> c(new Connection(mysql_init(nullptr)));
        if (!c->h_)
            return fail("MariaDB: kein Speicher für die Verbindung");
        (void)mysql_optionsv(c->h_, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeoutSeconds);
        (void)mysql_optionsv(c->h_, MYSQL_OPT_READ_TIMEOUT, &ioTimeoutSeconds);
        (void)mysql_optionsv(c->h_, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeoutSeconds);
        const std::string socket = proto::dbSocket();
        // No password is passed, so the server has to admit root over the socket without one. The
        // flags are 0, which leaves multiple statements per call disabled.
        if (!mysql_real_connect(c->h_, "localhost", "root", nullptr, nullptr, 0, socket.c_str(), 0))
            return failf("MariaDB nicht erreichbar: {}", mysql_error(c->h_));
        // Set through the library rather than by a SET NAMES statement, because
        // mysql_real_escape_string goes by the character set the client handle knows.
        if (mysql_set_character_set(c->h_, "utf8mb4") != 0)
            return failf("MariaDB: {}", mysql_error(c->h_));
        return c;
    }
    ~Connection() {
        if (h_)
            mysql_close(h_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A text value in single quotes, escaped by the library for this connection.
    std::string value(std::string_view text) {
        // Worst case: every byte gets a backslash, plus the terminating NUL. For a'b that is 7
        // bytes; 4 are used once the quote is escaped, and resize cuts the rest.
        std::string out(text.size() * 2 + 1, '\0');
        unsigned long n = mysql_real_escape_string(h_, out.data(), text.data(), text.size());
        out.resize(n);
        return "'" + out + "'";
    }

    Result<> exec(const std::string& sql) {
        if (mysql_real_query(h_, sql.data(), sql.size()) != 0)
            return failf("MariaDB: {}", mysql_error(h_));
        // A pending result set must be fetched before the connection accepts another statement;
        // statements without one yield null here.
        if (MYSQL_RES* rest = mysql_store_result(h_))
            mysql_free_result(rest);
        return {};
    }
    // Describes the latest call only, so it must be read before the next statement is sent on this
    // connection.
    unsigned lastErrno() { return mysql_errno(h_); }

    // Every row of a query, each column as text (NULL as empty).
    Result<std::vector<std::vector<std::string>>> rows(const std::string& sql) {
        if (mysql_real_query(h_, sql.data(), sql.size()) != 0)
            return failf("MariaDB: {}", mysql_error(h_));
        // Null counts as failure here, unlike in exec, so only statements that return a result set
        // may be passed in.
        MYSQL_RES* res = mysql_store_result(h_);
        if (!res)
            return failf("MariaDB: {}", mysql_error(h_));
        std::vector<std::vector<std::string>> out;
        const unsigned columns = mysql_num_fields(res);
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            // The lengths belong to the current row and are needed because a value may contain NUL
            // bytes.
            unsigned long* lengths = mysql_fetch_lengths(res);
            std::vector<std::string>& line = out.emplace_back();
            for (unsigned i = 0; i < columns; ++i)
                line.emplace_back(row[i] ? std::string(row[i], lengths[i]) : std::string());
        }
        mysql_free_result(res);
        return out;
    }

private:
    explicit Connection(MYSQL* h) : h_(h) {}
    MYSQL* h_;
};

// `name` in backticks; valid names hold none, but a backtick would be doubled.
std::string ident(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        out += c;
        if (c == '`')
            out += '`';
    }
    return out + "`";
}

// The database name as a GRANT reads it, where "_" and "%" are wildcards.
std::string grantIdent(std::string_view name) {
    // example_com_wp becomes example\_com\_wp. Unescaped, each underscore would match any single
    // character, and the grant would also cover a database named exampleXcom_wp.
    std::string escaped;
    for (char c : name) {
        if (c == '_' || c == '%' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return ident(escaped);
}

std::string account(Connection& c, const std::string& name) {
    return c.value(name) + "@'localhost'";
}

// False means either that no such database exists or that it lacks the mark; callers report both
// as not found. A failed query is an error, not false.
Result<bool> ownDatabase(Connection& c, const std::string& name) {
    auto found = TRY(c.rows("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                            c.value(name) + " AND SCHEMA_COMMENT = " + c.value(mark())));
    return !found.empty();
}

// A database-level grant whose pattern covers `name` (MariaDB's `test\_%` for PUBLIC, an
// anonymous user's, any other account's or role's) would hand the new database to others the
// moment it exists.
Result<> checkNotGrantedToOthers(Connection& c, const std::string& name) {
    auto found = TRY(c.rows("SELECT 1 FROM mysql.db WHERE " + c.value(name) +
                            " LIKE Db AND NOT (User = " + c.value(name) +
                            " AND Host = 'localhost') LIMIT 1"));
    if (!found.empty())
        return failf("Datenbankname {} wird vom Server für alle Benutzer freigegeben", name);
    return {};
}

// The password as the server stores it, so that the statement (and the server's general log)
// holds the hash only.
std::string hashClause(Connection& c, std::string_view password) {
    return " IDENTIFIED BY PASSWORD " + c.value(nativePasswordHash(password));
}

proto::DbCredentials credentials(const std::string& name, const std::string& password) {
    return {name, name, password};
}

Result<> checkInstalled() {
    if (!paths::dryRun() && !serverInstalled())
        return fail(ErrorKind::unavailable, std::string(proto::errDbNotInstalled));
    return {};
}

// Takes the complete database name, whereas dbCreate builds it from the system user and a short
// name.
Result<std::string> checkedName(const proto::DbNameParams& p) {
    if (!proto::validDbName(p.name))
        return fail(std::string(proto::errDbNameInvalid));
    TRY(checkInstalled());
    return p.name;
}

// Creates the dump file empty, root's alone, so the dump never lies readable in between.
Result<> createDumpFile(const std::string& path) {
    // O_EXCL refuses an existing file or link, so an earlier dump is never overwritten.
    // mariadb-dump later opens this same file, which keeps its mode.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + path));
    return {};
}

Result<> syncFile(const std::string& path) {
    // A read-only descriptor is enough: fsync flushes the file's data no matter which process
    // wrote it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0)
        return std::unexpected(errnoError(errno, "sync " + path));
    return {};
}

// Dumps `name` into the new file `dump` (root's, 0600, in an existing directory); a failed dump
// leaves no file behind. In test mode the command is only logged.
Result<> dumpInto(const std::string& name, const std::string& dump) {
    const std::vector<std::string> args = {"--socket=" + proto::dbSocket(),
                                           "--user=root",
                                           "--single-transaction",
                                           "--routines",
                                           "--events",
                                           "--triggers",
                                           "--result-file=" + dump,
                                           name};
    if (paths::dryRun()) {
        (void)run("mariadb-dump", args);
        return {};
    }
    TRY(createDumpFile(dump));
    RunResult dumped = run("mariadb-dump", args);
    if (dumped.error) {
        removeFile(dump);
        return std::unexpected(wrap("Sicherung fehlgeschlagen: {}", *dumped.error));
    }
    (void)::chmod(dump.c_str(), 0600);
    return syncFile(dump);
}

// Dumps `name` into a new file of the archive directory and answers its path.
Result<std::string> dumpDatabase(const std::string& name) {
    const std::string archiveDir = joinPath(paths::wwwDir(), ".deleted");
    std::string dump = joinPath(archiveDir, name + "-" + formatLocalNow("%Y%m%d-%H%M%S") + ".sql");
    if (!paths::dryRun())
        TRY(makeDirs(archiveDir, 0700));
    TRY(dumpInto(name, dump));
    return dump;
}

// The user goes first: without it nobody can open the database any more. `c` is null in test
// mode, where the drop is only logged.
Result<> dropDatabase(Connection* c, const std::string& name) {
    if (!c) {
        logf("[test] lösche Datenbank {} und Benutzer '{}'@'localhost'", name, name);
        return {};
    }
    TRY(c->exec("DROP USER IF EXISTS " + account(*c, name)));
    return c->exec("DROP DATABASE " + ident(name));
}

// Every dump is written before the first database is dropped: a failed dump drops nothing, and
// the dumps made so far stay.
Result<std::vector<std::string>> dumpThenDrop(Connection* c,
                                              const std::vector<std::string>& names) {
    std::vector<std::string> dumps;
    for (const std::string& name : names) {
        auto dump = dumpDatabase(name);
        if (!dump)
            return std::unexpected(wrap("Datenbank {}: {}", dump.error(), name));
        dumps.push_back(std::move(*dump));
    }
    for (const std::string& name : names)
        if (auto dropped = dropDatabase(c, name); !dropped)
            return std::unexpected(wrap("Datenbank {}: {}", dropped.error(), name));
    return dumps;
}

// The databases of the agent's whose names belong to `sysUser`, in name order.
Result<std::vector<std::string>> siteDatabaseNames(Connection& c, const std::string& sysUser) {
    auto rows = TRY(c.rows("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE "
                           "SCHEMA_COMMENT = " +
                           c.value(mark()) + " ORDER BY SCHEMA_NAME"));
    std::vector<std::string> names;
    for (auto& row : rows)
        if (row.size() == 1 && proto::dbOfSysUser(row[0], sysUser))
            names.push_back(std::move(row[0]));
    return names;
}

} // namespace

Result<proto::DbList> dbList() {
    TRY(checkInstalled());
    proto::DbList list;
    if (paths::dryRun()) {
        list.databases = sampleDatabases();
        return list;
    }
    std::unique_ptr<Connection> c = TRY(Connection::open());
    auto rows = TRY(c->rows(
        "SELECT s.SCHEMA_NAME, CAST(COALESCE(SUM(t.DATA_LENGTH + t.INDEX_LENGTH), 0) AS UNSIGNED)"
        " FROM information_schema.SCHEMATA s LEFT JOIN information_schema.TABLES t"
        " ON t.TABLE_SCHEMA = s.SCHEMA_NAME WHERE s.SCHEMA_COMMENT = " +
        c->value(mark()) + " GROUP BY s.SCHEMA_NAME ORDER BY s.SCHEMA_NAME"));
    for (const auto& row : rows) {
        if (row.size() != 2 || !proto::validDbName(row[0]))
            continue;
        const auto size = static_cast<int64_t>(std::stoull(row[1].empty() ? "0" : row[1]));
        list.databases.push_back({row[0], row[0], size});
    }
    return list;
}

Result<proto::DbCredentials> dbCreate(const proto::DbCreateParams& p) {
    const std::string name = proto::dbName(p.sysUser, p.name);
    if (name.empty())
        return fail(std::string(proto::errDbNameInvalid));
    TRY(checkInstalled());
    const std::string password = TRY(randomPassword(passwordLength));
    if (paths::dryRun()) {
        logf("[test] lege Datenbank {} mit Benutzer '{}'@'localhost' an", name, name);
        return credentials(name, password);
    }

    std::shared_ptr<std::mutex> site = keyMutex(siteKey(p.sysUser));
    std::lock_guard siteLock(*site);
    std::shared_ptr<std::mutex> m = keyMutex(name);
    std::lock_guard lock(*m);
    std::unique_ptr<Connection> c = TRY(Connection::open());
    TRY(checkNotGrantedToOthers(*c, name));
    if (auto made = c->exec("CREATE DATABASE " + ident(name) +
                            " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci COMMENT " +
                            c->value(mark()));
        !made) {
        if (c->lastErrno() == ER_DB_CREATE_EXISTS)
            return fail(ErrorKind::exists, std::string(proto::errDbExists));
        return std::unexpected(made.error());
    }
    // A user of that name that is not ours (the database did not exist) stays untouched.
    if (auto user = c->exec("CREATE USER " + account(*c, name) + hashClause(*c, password)); !user) {
        const bool taken = c->lastErrno() == ER_CANNOT_USER;
        (void)c->exec("DROP DATABASE " + ident(name));
        if (taken)
            return fail(ErrorKind::exists, std::string(proto::errDbExists));
        return std::unexpected(user.error());
    }
    if (auto granted =
            c->exec("GRANT ALL PRIVILEGES ON " + grantIdent(name) + ".* TO " + account(*c, name));
        !granted) {
        (void)c->exec("DROP USER " + account(*c, name));
        (void)c->exec("DROP DATABASE " + ident(name));
        return std::unexpected(granted.error());
    }
    return credentials(name, password);
}

Result<proto::DbCredentials> dbPassword(const proto::DbNameParams& p) {
    const std::string name = TRY(checkedName(p));
    const std::string password = TRY(randomPassword(passwordLength));
    if (paths::dryRun()) {
        logf("[test] setze neues Passwort für '{}'@'localhost'", name);
        return credentials(name, password);
    }
    std::shared_ptr<std::mutex> m = keyMutex(name);
    std::lock_guard lock(*m);
    std::unique_ptr<Connection> c = TRY(Connection::open());
    if (!TRY(ownDatabase(*c, name)))
        return fail(ErrorKind::notFound, std::string(proto::errDbNotFound));
    TRY(c->exec("ALTER USER " + account(*c, name) + hashClause(*c, password)));
    return credentials(name, password);
}

Result<proto::DbDeleted> dbDelete(const proto::DbNameParams& p) {
    const std::string name = TRY(checkedName(p));
    if (paths::dryRun()) {
        proto::DbDeleted out{TRY(dumpDatabase(name))};
        TRY(dropDatabase(nullptr, name));
        return out;
    }
    std::shared_ptr<std::mutex> m = keyMutex(name);
    std::lock_guard lock(*m);
    std::unique_ptr<Connection> c = TRY(Connection::open());
    if (!TRY(ownDatabase(*c, name)))
        return fail(ErrorKind::notFound, std::string(proto::errDbNotFound));
    proto::DbDeleted out{TRY(dumpDatabase(name))};
    TRY(dropDatabase(c.get(), name));
    return out;
}

Result<std::vector<std::string>> removeSiteDatabases(const std::string& sysUser) {
    if (proto::dbPrefix(sysUser).empty())
        return std::vector<std::string>{};
    if (paths::dryRun())
        return dumpThenDrop(nullptr, sampleDatabasesOf(sysUser));
    if (!serverInstalled())
        return std::vector<std::string>{};

    std::shared_ptr<std::mutex> site = keyMutex(siteKey(sysUser));
    std::lock_guard siteLock(*site);
    auto opened = Connection::open();
    if (!opened)
        return std::unexpected(wrap("Datenbanken nicht geprüft: {}", opened.error()));
    Connection& c = **opened;
    std::vector<std::string> names = TRY(siteDatabaseNames(c, sysUser));
    // Each database's own lock, in name order, over its dump and its drop; one that a db.delete
    // removed before its lock was taken is left out.
    std::vector<std::shared_ptr<std::mutex>> mutexes;
    std::vector<std::unique_lock<std::mutex>> held;
    std::vector<std::string> present;
    for (const std::string& name : names) {
        mutexes.push_back(keyMutex(name));
        held.emplace_back(*mutexes.back());
        if (TRY(ownDatabase(c, name)))
            present.push_back(name);
    }
    return dumpThenDrop(&c, present);
}

Result<std::vector<std::string>> siteDatabases(const std::string& sysUser) {
    if (proto::dbPrefix(sysUser).empty())
        return std::vector<std::string>{};
    if (paths::dryRun())
        return sampleDatabasesOf(sysUser);
    if (!serverInstalled())
        return std::vector<std::string>{};
    std::unique_ptr<Connection> c = TRY(Connection::open());
    return siteDatabaseNames(*c, sysUser);
}

Result<> dumpDatabaseTo(const std::string& name, const std::string& path) {
    if (!proto::validDbName(name))
        return fail(std::string(proto::errDbNameInvalid));
    std::shared_ptr<std::mutex> m = keyMutex(name);
    std::lock_guard lock(*m);
    return dumpInto(name, path);
}

Result<std::optional<proto::DbCredentials>>
restoreDatabase(const std::string& sysUser, const std::string& name, const std::string& dump) {
    if (!proto::dbOfSysUser(name, sysUser))
        return fail(std::string(proto::errDbNameInvalid));
    TRY(checkInstalled());
    const std::vector<std::string> importArgs = {"--socket=" + proto::dbSocket(), "--user=root",
                                                 "--batch", "--database=" + name,
                                                 "--execute=source " + dump};
    if (paths::dryRun()) {
        logf("[test] lege Datenbank {} neu an", name);
        (void)run("mariadb", importArgs);
        return std::optional<proto::DbCredentials>{};
    }
    std::shared_ptr<std::mutex> site = keyMutex(siteKey(sysUser));
    std::lock_guard siteLock(*site);
    std::shared_ptr<std::mutex> m = keyMutex(name);
    std::lock_guard lock(*m);
    std::unique_ptr<Connection> c = TRY(Connection::open());
    auto existing = TRY(c->rows("SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE "
                                "SCHEMA_NAME = " +
                                c->value(name)));
    if (!existing.empty()) {
        // A database of that name that the agent did not make is someone else's.
        if (existing[0].empty() || existing[0][0] != mark())
            return fail(ErrorKind::exists, std::string(proto::errDbExists));
        TRY(c->exec("DROP DATABASE " + ident(name)));
    }
    TRY(checkNotGrantedToOthers(*c, name));
    TRY(c->exec("CREATE DATABASE " + ident(name) +
                " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci COMMENT " + c->value(mark())));
    std::optional<proto::DbCredentials> made;
    auto user = TRY(c->rows("SELECT 1 FROM mysql.user WHERE User = " + c->value(name) +
                            " AND Host = 'localhost'"));
    if (user.empty()) {
        const std::string password = TRY(randomPassword(passwordLength));
        TRY(c->exec("CREATE USER " + account(*c, name) + hashClause(*c, password)));
        made = credentials(name, password);
    }
    TRY(c->exec("GRANT ALL PRIVILEGES ON " + grantIdent(name) + ".* TO " + account(*c, name)));
    RunResult imported = run("mariadb", importArgs);
    if (imported.error)
        return std::unexpected(wrap("Einspielen fehlgeschlagen: {}", *imported.error));
    return made;
}

std::string nativePasswordHash(std::string_view password) {
    std::string hex = hexLower(sha1(sha1(password)));
    std::ranges::transform(hex, hex.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return "*" + hex;
}

} // namespace zorna::agent
