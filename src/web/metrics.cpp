/*
 * Turns readings of the machine's counters into one sample of seven figures per minute, keeps them
 * in memory and on disk, and serves them as evenly spaced chart series. Sampler::run wakes at full
 * minutes and calls tick, which takes the growth since the previous reading and hands the sample
 * to History. History condenses a finished half hour into one mean, so long ranges read few
 * points. The history is the state shared between the sampling loop and the HTTP route, and the
 * sampler's mutex guards it. start has to come before run, because it loads the saved history that
 * later saves overwrite.
 */
#include "web/metrics.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>

#include "core/file.hpp"
#include "core/log.hpp"
#include "web/endpoint.hpp"

namespace zorna::web {
namespace {

// minute, halfHour and saveEvery are seconds; dayMinutes and monthHalfHours are counts of samples,
// and both come to 1440.
constexpr int64_t minute = 60;
constexpr int64_t halfHour = 1800;
constexpr int64_t dayMinutes = 24 * 60;
constexpr int64_t monthHalfHours = 30 * 48;
constexpr int64_t saveEvery = 10 * minute;
constexpr int fileVersion = 1;
constexpr std::string_view errRange = "ungültiger Zeitraum";

using SeriesMember = std::vector<std::optional<double>> MetricSeries::*;
// The order has to match figureNames and the indexes figuresBetween writes, since an index into
// Figures picks the series here.
constexpr std::array<SeriesMember, figureCount> seriesMembers = {
    &MetricSeries::cpu,   &MetricSeries::mem,    &MetricSeries::load,    &MetricSeries::disk,
    &MetricSeries::netIn, &MetricSeries::netOut, &MetricSeries::requests};

// Two decimals are more than a chart shows, and keep the file and the answer small.
double rounded(double v) {
    return std::round(v * 100) / 100;
}

// Integer division cuts towards zero, so a negative time needs one step more: -1 with step 60
// gives quotient 0, then -1, and so -60.
int64_t floorTo(int64_t t, int64_t step) {
    int64_t q = t / step;
    if (t % step != 0 && t < 0)
        --q;
    return q * step;
}

// The counters are unsigned, so a plain subtraction would wrap to a huge number when one has gone
// back.
uint64_t grown(uint64_t before, uint64_t after) {
    return after > before ? after - before : 0;
}

double percentOf(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The first number of sysinfo's "1.00 0.50 0.25".
double firstLoad(std::string_view loads) {
    double v = 0;
    std::string_view first = loads.substr(0, loads.find(' '));
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
    // from_chars also accepts "inf" and "nan", which would spoil every mean they enter; these and
    // unparsable text count as 0.
    return ec == std::errc() && std::isfinite(v) ? v : 0;
}

// The step is in seconds; step times points is the length of the range.
struct RangeShape {
    int64_t step;
    int64_t points;
};

RangeShape shapeOf(Range range) {
    switch (range) {
    case Range::hour:
        return {minute, 60};
    case Range::day:
        return {minute, dayMinutes};
    case Range::week:
        return {halfHour, 7 * 48};
    case Range::month:
        return {halfHour, monthHalfHours};
    }
    // Reached only by a value that is none of the enumerators; it is answered like the hour.
    return {minute, 60};
}

// Each step's mean of `samples` (oldest first) from `start` on.
void fillMeans(MetricSeries& series, int64_t start, RangeShape shape,
               const std::vector<const Sample*>& samples) {
    // Every step starts empty, so one without a sample stays nullopt and shows as a gap, not as
    // zero.
    for (SeriesMember m : seriesMembers)
        (series.*m).assign(static_cast<size_t>(shape.points), std::nullopt);
    std::vector<Figures> sums(static_cast<size_t>(shape.points));
    std::vector<int> counts(static_cast<size_t>(shape.points));
    for (const Sample* s : samples) {
        if (s->time < start)
            continue;
        int64_t i = (s->time - start) / shape.step;
        // Stopping here is right only because the samples ascend: all later ones lie past the
        // range as well.
        if (i >= shape.points)
            break;
        for (size_t f = 0; f < figureCount; ++f)
            sums[static_cast<size_t>(i)][f] += s->values[f];
        ++counts[static_cast<size_t>(i)];
    }
    for (size_t i = 0; i < sums.size(); ++i) {
        if (counts[i] == 0)
            continue;
        for (size_t f = 0; f < figureCount; ++f)
            (series.*seriesMembers[f])[i] = rounded(sums[i][f] / counts[i]);
    }
}

// One row is the time followed by the seven figures, the eight elements readRows insists on. The
// rounding means a reloaded history holds two decimals, not the full values.
ojson sampleRows(const std::deque<Sample>& samples) {
    ojson rows = ojson::array();
    for (const Sample& s : samples) {
        ojson row = ojson::array({s.time});
        for (double v : s.values)
            row.push_back(rounded(v));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::deque<Sample>> readRows(const json& file, std::string_view key) {
    const json* rows = findKey(file, key);
    if (!rows || !rows->is_array())
        return zorna::fail(fmt::format("\"{}\" fehlt", key));
    std::deque<Sample> out;
    for (const json& row : *rows) {
        if (!row.is_array() || row.size() != figureCount + 1 || !row[0].is_number_integer())
            return zorna::fail(fmt::format("ungültige Zeile in \"{}\"", key));
        Sample s{row[0].get<int64_t>(), {}};
        for (size_t f = 0; f < figureCount; ++f) {
            if (!row[f + 1].is_number())
                return zorna::fail(fmt::format("ungültige Zeile in \"{}\"", key));
            s.values[f] = row[f + 1].get<double>();
        }
        // Strictly ascending times are what History::add keeps and what fillMeans and the trimming
        // from the front rely on, so a file that breaks this is refused as a whole.
        if (!out.empty() && s.time <= out.back().time)
            return zorna::fail(fmt::format("Zeiten in \"{}\" nicht aufsteigend", key));
        out.push_back(s);
    }
    return out;
}

// Returns a view into the query without percent-decoding. A missing key and an empty value both
// give an empty view, which parseRange refuses.
std::string_view queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=')
            return pair.substr(key.size() + 1);
    }
    return {};
}

} // namespace

ojson toJson(const MetricSeries& series) {
    ojson out = ojson::object();
    for (size_t f = 0; f < figureCount; ++f) {
        ojson values = ojson::array();
        for (const std::optional<double>& v : series.*seriesMembers[f])
            values.push_back(v ? ojson(*v) : ojson(nullptr));
        out[std::string(figureNames[f])] = std::move(values);
    }
    return out;
}

Figures figuresBetween(const Reading& before, const Reading& after, double seconds) {
    Figures out{};
    uint64_t total = grown(before.cpu.total, after.cpu.total);
    uint64_t idle = grown(before.cpu.idle, after.cpu.idle);
    // With no growth in total the share of idle time would be 0 and the CPU would look 100 % busy,
    // hence the separate case. Otherwise a total grown by 6000 with idle grown by 4500 gives 100 -
    // 75 = 25.
    out[0] = total == 0 ? 0 : std::clamp(100.0 - percentOf(idle, total), 0.0, 100.0);
    out[1] = after.memPct;
    out[2] = after.load;
    out[3] = after.diskPct;
    // Guards the divisions below against a span of zero or less.
    double span = seconds > 0 ? seconds : 1;
    out[4] = static_cast<double>(grown(before.netIn, after.netIn)) / span;
    out[5] = static_cast<double>(grown(before.netOut, after.netOut)) / span;
    // Scaled to a minute whatever the span: 45 requests in 90 seconds are 45 * 60 / 90 = 30.
    out[6] = static_cast<double>(grown(before.requests, after.requests)) * 60 / span;
    return out;
}

NetBytes netBytes(std::string_view root) {
    auto text = readFile(std::string(root) + "/proc/net/dev");
    NetBytes out;
    if (!text)
        return out;
    std::string_view rest(*text);
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue; // the two header lines
        std::string_view name = line.substr(0, colon);
        // The names are padded with blanks on the left, which have to go before the comparison
        // with "lo".
        name.remove_prefix(std::min(name.size(), name.find_first_not_of(' ')));
        if (name == "lo")
            continue;
        // Receive: bytes packets errs drop fifo frame compressed multicast; Transmit: bytes …
        std::array<uint64_t, 9> cols{};
        std::string_view values = line.substr(colon + 1);
        for (uint64_t& col : cols) {
            size_t at = values.find_first_not_of(' ');
            // A short line leaves the remaining columns at 0, so it adds nothing for them.
            if (at == std::string_view::npos)
                break;
            values.remove_prefix(at);
            auto [end, ec] = std::from_chars(values.data(), values.data() + values.size(), col);
            if (ec != std::errc())
                break;
            values.remove_prefix(static_cast<size_t>(end - values.data()));
        }
        out.in += cols[0];
        out.out += cols[8];
    }
    return out;
}

// The returned function owns its copy of root but only refers to the request counter, which must
// outlive it.
std::function<Reading()> systemReadings(std::string root, const std::atomic<uint64_t>& requests) {
    return [root = std::move(root), &requests] {
        using namespace std::chrono_literals;
        // No CPU sample here: the sampler measures over the minute between two readings.
        SysInfo info = readSysInfo({root, 0ms});
        NetBytes net = netBytes(root);
        return Reading{.cpu = cpuTimes(root),
                       .memPct = percentOf(info.memUsed, info.memTotal),
                       .load = firstLoad(info.load),
                       .diskPct = percentOf(info.diskUsed, info.diskTotal),
                       .netIn = net.in,
                       .netOut = net.out,
                       .requests = requests.load(std::memory_order_relaxed)};
    };
}

std::optional<Range> parseRange(std::string_view text) {
    if (text == "1h")
        return Range::hour;
    if (text == "24h")
        return Range::day;
    if (text == "7d")
        return Range::week;
    if (text == "30d")
        return Range::month;
    return std::nullopt;
}

void History::closeHalfHour(int64_t bucket) {
    // A half hour already in the list, as after loading a file, is not added again; this keeps the
    // times strictly ascending, as readRows demands on the next start.
    if (!halfHours_.empty() && halfHours_.back().time >= bucket)
        return;
    Sample mean{bucket, {}};
    int count = 0;
    for (const Sample& s : minutes_) {
        // The minutes hold up to a day, so those of other half hours are passed over.
        if (floorTo(s.time, halfHour) != bucket)
            continue;
        for (size_t f = 0; f < figureCount; ++f)
            mean.values[f] += s.values[f];
        ++count;
    }
    if (count == 0)
        return;
    for (double& v : mean.values)
        v /= count;
    halfHours_.push_back(mean);
}

void History::add(const Sample& sample) {
    if (!minutes_.empty()) {
        // After the clock was set back, samples are dropped until it has passed the newest one
        // again.
        if (sample.time <= minutes_.back().time)
            return;
        int64_t open = floorTo(minutes_.back().time, halfHour);
        // Closing comes before the trimming below: after a pause of more than a day the trimming
        // removes the old minutes, and their mean could no longer be formed. Half hours that
        // passed without samples get no row.
        if (floorTo(sample.time, halfHour) > open)
            closeHalfHour(open);
    }
    minutes_.push_back(sample);
    // A sample exactly 24 hours old goes too, so at one per minute 1440 remain.
    while (!minutes_.empty() && minutes_.front().time <= sample.time - dayMinutes * minute)
        minutes_.pop_front();
    while (!halfHours_.empty() &&
           halfHours_.front().time <= sample.time - monthHalfHours * halfHour)
        halfHours_.pop_front();
}

MetricHistory History::range(Range range, int64_t now) const {
    RangeShape shape = shapeOf(range);
    MetricHistory out;
    out.step = shape.step;
    // The last step is the one containing now. For the hour at now = 10000 that step begins at
    // 9960, and the start is 9960 - 59 * 60 = 6420.
    int64_t start = floorTo(now, shape.step) - (shape.points - 1) * shape.step;
    out.start = Time::fromUnix(start);
    std::vector<const Sample*> samples;
    if (shape.step == halfHour) {
        // The closed half hours, then the minutes of the one still open.
        int64_t closed = halfHours_.empty() ? INT64_MIN : halfHours_.back().time;
        // INT64_MIN lets all minutes through while nothing is closed. Otherwise only minutes of
        // half hours after the last closed one follow, so none counts twice and the list stays
        // ascending for fillMeans.
        for (const Sample& s : halfHours_)
            samples.push_back(&s);
        for (const Sample& s : minutes_)
            if (floorTo(s.time, halfHour) > closed)
                samples.push_back(&s);
    } else {
        for (const Sample& s : minutes_)
            samples.push_back(&s);
    }
    fillMeans(out.series, start, shape, samples);
    return out;
}

std::string History::toFile() const {
    ojson file = ojson::object();
    file["version"] = fileVersion;
    file["minutes"] = sampleRows(minutes_);
    file["half_hours"] = sampleRows(halfHours_);
    return jsonCompact(file);
}

// The history is built in a local object, so a fault in either list returns an error and never a
// half-filled history.
Result<History> History::fromFile(std::string_view text) {
    json file = TRY(parseJson(text));
    if (!file.is_object())
        return zorna::fail("kein Objekt");
    const json* version = findKey(file, "version");
    if (!version || *version != fileVersion)
        return zorna::fail("unbekannte Version");
    History h;
    h.minutes_ = TRY(readRows(file, "minutes"));
    h.halfHours_ = TRY(readRows(file, "half_hours"));
    return h;
}

Sampler::Sampler(std::string file, std::function<int64_t()> clock, std::function<Reading()> source)
    : file_(std::move(file)), clock_(std::move(clock)), source_(std::move(source)) {}

void Sampler::start() {
    bool missing = false;
    auto text = readFile(file_, &missing);
    // A file that does not exist is the normal first start and is not logged.
    if (!text && !missing)
        logf("Messwerte nicht gelesen: {}", text.error().message());
    if (text) {
        auto history = History::fromFile(*text);
        if (history) {
            std::lock_guard lock(mu_);
            history_ = std::move(*history);
        } else {
            logf("{} unlesbar, der Verlauf beginnt neu: {}", file_, history.error().message());
        }
    }
    // The first sample measures from this reading, so the time the panel was down enters no
    // figure. Setting lastSave_ as well puts the first periodic save ten minutes after the start.
    last_ = source_();
    lastTime_ = lastSave_ = clock_();
}

void Sampler::tick() {
    // The reading is taken before the lock, so a request for a range does not wait for it.
    Reading now = source_();
    int64_t t = clock_();
    // Without an earlier reading, or with a clock that did not advance, there is no span to
    // measure; the reading then only becomes the base for the next tick.
    if (last_ && t > lastTime_) {
        Sample s{t, figuresBetween(*last_, now, static_cast<double>(t - lastTime_))};
        std::lock_guard lock(mu_);
        history_.add(s);
    }
    last_ = now;
    lastTime_ = t;
    if (t - lastSave_ >= saveEvery)
        save();
}

void Sampler::save() {
    std::string text;
    {
        // The lock covers building the text but not the write, so a slow disk does not hold up
        // range.
        std::lock_guard lock(mu_);
        text = history_.toFile();
    }
    // Set whether or not the write succeeds: after a failure the next periodic attempt comes ten
    // minutes later, not at every tick.
    lastSave_ = clock_();
    if (auto saved = writeFileAtomic(file_, text); !saved)
        logf("Messwerte nicht gespeichert: {}", saved.error().message());
}

MetricHistory Sampler::range(Range range) const {
    int64_t now = clock_();
    std::lock_guard lock(mu_);
    return history_.range(range, now);
}

// last_, lastTime_ and lastSave_ are used without the lock, so start, tick and save must not run
// at the same time as this loop. The local mutex and condition variable serve only as a sleep that
// a stop request can end.
void Sampler::run(const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        // At the full minute, so that each sample falls into its own minute step.
        auto wait = std::chrono::seconds(minute - clock_() % minute);
        std::unique_lock lock(mu);
        // The predicate is constantly false, so the wait ends by timeout or stop, and the second
        // test tells which.
        if (cv.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested())
            break;
        lock.unlock();
        tick();
    }
    // Keeps the minutes sampled since the last periodic save when the panel shuts down in order.
    save();
}

void registerMetricsRoutes(PanelState& panel, http::Router& router, const Sampler& sampler) {
    // The handler holds a reference to the sampler, which must outlive the router's use of this
    // route.
    addAuthRoute(panel, router, "GET", "/api/metrics",
                 [&sampler](http::Request& request, http::Response& response) {
                     auto range = parseRange(queryValue(request.query, "range"));
                     // There is no default range: a request without the parameter gets the 400 as
                     // well.
                     if (!range) {
                         writeError(response, 400, errRange);
                         return;
                     }
                     writeJson(response, 200, toJson(sampler.range(*range)));
                 });
}

} // namespace zorna::web
