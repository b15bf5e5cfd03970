#include "web/error_status.hpp"

namespace zorna::web {
namespace {

struct KindStatus {
    ErrorKind kind;
    int status;
};
// A kind missing here (unavailable: MariaDB not installed is a state the database list shows,
// a refusal elsewhere) is answered with the endpoint's status.
constexpr KindStatus kindStatuses[] = {
    {ErrorKind::notFound, 404},
    {ErrorKind::exists, 409},
    {ErrorKind::conflict, 409},
    {ErrorKind::refused, 400},
};

} // namespace

int errorStatus(const Error& error, int otherwise) {
    for (const KindStatus& row : kindStatuses)
        if (row.kind == error.kind())
            return row.status;
    return otherwise;
}

} // namespace zorna::web
