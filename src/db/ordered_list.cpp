#include "db/ordered_list.h"

namespace tallyrig::db::ordered_list_detail {

// The key and tie-break ride after the record's columns, where the cursor
// finds them; the record's reader never looks that far.
std::string Select(const OrderedList& l, const std::string& where, const std::string& order) {
  return "SELECT " + l.columns + ", " + l.key + ", " + l.tie + " FROM " + l.from + " WHERE " + where + " ORDER BY " +
         order;
}

}  // namespace tallyrig::db::ordered_list_detail
