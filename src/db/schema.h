#pragma once

namespace tallyrig::db {
// The schema script, run as one multi-statement execution at every open.
extern const char* const kSchemaSQL;
}  // namespace tallyrig::db
