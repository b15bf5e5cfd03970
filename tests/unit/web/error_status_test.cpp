#include "web/error_status.hpp"

#include <gtest/gtest.h>

#include "web/panel.hpp"

namespace zorna::web {
namespace {

// The status comes from the kind, never from the text: each case's text would have chosen
// another status when statuses were told apart by their messages.
TEST(ErrorStatus, ByKindOrTheEndpointsOwn) {
    const Error notFound("Datenbank nicht gefunden", ErrorKind::notFound);
    struct Case {
        Error error;
        int otherwise;
        int want;
    };
    const Case cases[] = {
        {notFound, 400, 404},
        {Error("Datenbank existiert bereits", ErrorKind::exists), 400, 409},
        {Error("ungültige Anfrage", ErrorKind::refused), 502, 400},
        // Without a status of its own: MariaDB missing is 400 at one endpoint, a state at another.
        {Error("MariaDB ist nicht installiert", ErrorKind::unavailable), 400, 400},
        {Error("MariaDB ist nicht installiert", ErrorKind::unavailable), 502, 502},
        {Error("Datenbank nicht gefunden"), 400, 400},
        // A wrapper keeps the cause's kind unless it names another.
        {wrap("Datenbank x: {}", notFound), 400, 404},
        {Error("Domain gelöscht, Datenbanken nicht", notFound, ErrorKind::unspecified), 400, 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorStatus(c.error, c.otherwise), c.want) << c.error.message();
}

TEST(ErrorStatus, WriteErrorAnswersTheKindsStatusWithTheText) {
    http::Response response;
    writeError(response, 502, Error("ungültige Anfrage", ErrorKind::refused));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "{\"error\":\"ungültige Anfrage\"}\n");
    // A text alone has no kind: the status given stands.
    writeError(response, 502, "Datenbank nicht gefunden");
    EXPECT_EQ(response.status, 502);
}

} // namespace
} // namespace zorna::web
