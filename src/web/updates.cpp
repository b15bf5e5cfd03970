// Panel updates through the API: what runs, upload and verification of a package, the start of
// its installation by the agent, and the installer's log.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/file.hpp"
#include "paths/paths.hpp"
#include "proto/actions.hpp"
#include "store/store.hpp"
#include "update/package.hpp"
#include "web/answers.hpp"
#include "web/apt_setting.hpp"
#include "web/endpoint.hpp"
#include "web/multipart.hpp"

namespace zorna::web {
namespace {

constexpr uint64_t maxUploadBytes = 314572800; // 300 MiB
constexpr std::string_view errNoFile = "keine Datei empfangen (max. 300 MB)";
constexpr std::string_view errNotZipName = "bitte eine .zip-Datei hochladen";

std::string uploadDir() {
    return joinPath(paths::dataDir(), "updates");
}

std::string lastElement(std::string_view name) {
    size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The last path element with every character other than A-Z a-z 0-9 . _ - replaced by "_";
// a character outside ASCII (a whole UTF-8 sequence) counts as one.
std::string cleanFileName(std::string_view clientName) {
    std::string name = lastElement(clientName);
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        if (c >= 0xC0) // skip the continuation bytes of this sequence
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80)
                ++i;
    }
    return out;
}

void updatesInfo(PanelState& panel, http::Request&, http::Response& response) {
    std::string apt = panel.st.view([](const store::Data& d) {
        auto it = d.settings.find(std::string(store::settingAptResult));
        return it == d.settings.end() ? std::string() : it->second;
    });
    PanelInfo out{.level = std::string(build::level),
                  .name = std::string(build::displayName),
                  .version = std::string(build::version)};
    if (!apt.empty())
        out.apt = decodeAptSetting(apt);
    writeJson(response, 200, toJson(out));
}

// A file in the upload folder that only becomes the named upload once the whole form has been
// read; a broken form leaves an earlier upload of the same name as it was.
class PendingUpload {
public:
    ~PendingUpload() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    // Created like any new file, 0666 less the umask, under a fresh random name. The umask is
    // left to the kernel: reading it means setting it, which races with other threads.
    Result<> create(const std::string& dir) {
        for (int attempt = 0;; ++attempt) {
            std::string path = joinPath(dir, ".upload-" + hexLower(TRY(randomBytes(8))));
            fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd_) {
                path_ = std::move(path);
                return {};
            }
            const int err = errno;
            if (err != EEXIST || attempt == 9)
                return std::unexpected(errnoError(err, "open " + path));
        }
    }
    Result<> write(std::string_view data) { return writeAll(fd_.get(), data, path_); }
    Result<> commit(const std::string& target) {
        if (::close(fd_.release()) != 0)
            return std::unexpected(errnoError(errno, "close " + path_));
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return std::unexpected(errnoError(errno, "rename " + target));
        path_.clear();
        return {};
    }
    bool open() const { return static_cast<bool>(fd_); }

private:
    std::string path_;
    UniqueFd fd_;
};

struct ReceivedForm {
    std::optional<std::string> fileName; // the client's name of the first file in field "file"
    bool writeFailed = false;
    Error saveError;
};

// Reads the whole form; the first file of the field "file" goes into `pending` when its name is
// acceptable. A form that cannot be read is an error.
Result<ReceivedForm> receiveForm(http::Request& request, PendingUpload& pending) {
    auto contentType = request.header("Content-Type");
    MultipartReader form =
        TRY(MultipartReader::open(contentType.value_or(""), *request.body, maxUploadBytes));
    ReceivedForm received;
    static thread_local std::unique_ptr<char[]> buffer;
    constexpr size_t bufferBytes = 256 * 1024;
    if (!buffer)
        buffer = std::make_unique_for_overwrite<char[]>(bufferBytes);
    while (auto part = TRY(form.next())) {
        // A file field without a file name is what a form sends when no file was chosen.
        if (received.fileName || part->name != "file" || !part->filename || part->filename->empty())
            continue;
        received.fileName = *part->filename;
        std::string cleaned = cleanFileName(*part->filename);
        if (!cleaned.ends_with(".zip"))
            continue; // the name is refused once the form has been read
        std::string dir = uploadDir();
        (void)makeDirs(dir, 0750);
        if (auto created = pending.create(dir); !created) {
            received.writeFailed = true;
            received.saveError = created.error();
            continue;
        }
        for (;;) {
            size_t n = TRY(form.read(std::span<char>(buffer.get(), bufferBytes)));
            if (n == 0)
                break;
            if (received.writeFailed)
                continue;
            if (auto written = pending.write(std::string_view(buffer.get(), n)); !written) {
                received.writeFailed = true;
                received.saveError = written.error();
            }
        }
    }
    return received;
}

void uploadUpdate(PanelState&, http::Request& request, http::Response& response) {
    PendingUpload pending;
    auto received = receiveForm(request, pending);
    if (!received || !received->fileName)
        return writeError(response, 400, errNoFile);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked above, through the Result
    std::string name = cleanFileName(*received->fileName);
    if (!name.ends_with(".zip"))
        return writeError(response, 400, errNotZipName);
    if (received->writeFailed)
        return writeError(response, 500, received->saveError);
    std::string path = joinPath(uploadDir(), name);
    if (auto committed = pending.commit(path); !committed)
        return writeError(response, 500, committed.error());
    auto manifest = update::inspect(path);
    if (!manifest) {
        ::unlink(path.c_str());
        return writeError(response, 400, manifest.error());
    }
    UploadedPackage out{.file = name, .manifest = std::move(*manifest)};
    if (auto admitted = update::checkManifest(out.manifest); !admitted)
        out.blocked = admitted.error().message();
    writeJson(response, 200, toJson(out));
}

struct InstallRequest {
    std::string file;
};
constexpr auto jsonFields(const InstallRequest&) {
    return std::tuple{field("file", &InstallRequest::file)};
}

void installUpdate(PanelState& panel, http::Request& request, http::Response& response) {
    InstallRequest body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error());
    std::string file = baseName(body.file);
    auto manifest = update::inspect(joinPath(uploadDir(), file));
    if (!manifest)
        return writeError(response, 400, manifest.error());
    if (auto admitted = update::checkManifest(*manifest); !admitted)
        return writeError(response, 400, admitted.error());
    logAct(panel, currentUser(request),
           fmt::format("Panel-Update auf {} (Stand {}) gestartet", manifest->version,
                       manifest->level));
    if (auto started = proto::call(proto::actions::panelUpdate, proto::UpdateParams{file});
        !started)
        return writeError(response, 502, started.error());
    writeJson(response, 202,
              toJson(InstallStarted{.level = manifest->level, .version = manifest->version}));
}

void updateLog(PanelState&, http::Request&, http::Response& response) {
    // The object the agent returned goes on whole, its text members only, not cut down to the
    // record; no object at all is null.
    auto log = proto::call(proto::actions::panelUpdateLog.name);
    if (!log || !log->is_object())
        return writeJson(response, 200, nullptr);
    ojson out = ojson::object();
    for (const auto& [key, value] : log->items())
        if (value.is_string())
            out[key] = value;
    writeJson(response, 200, out);
}

} // namespace

void registerUpdateRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/updates", updatesInfo);
    // A package is far larger than a JSON body: read as it arrives, not held in memory first.
    addAuthRoute(panel, router, "POST", "/api/updates/upload", uploadUpdate, {.streamBody = true});
    addAuthRoute(panel, router, "POST", "/api/updates/install", installUpdate);
    addAuthRoute(panel, router, "GET", "/api/updates/log", updateLog);
}

} // namespace zorna::web
