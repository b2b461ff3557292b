#include "sandbox/tool/commands/printing.hpp"

#include <iostream>

#include "sandbox/tool/events.hpp"

namespace tarvik::tool {

void print_json(const Json& value) { std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n'; }

void print_call(const CallRecord& record, const Abbreviator& names, const Session& session, const std::string& path) {
  std::cout << record.export_name << " as " << record.caller << ": " << outcome_label(record.outcome) << '\n';
  if (!record.argument.is_null()) std::cout << "  argument  " << names.show(record.argument) << '\n';
  if (record.ok())
    std::cout << "  result    " << names.show(record.result) << '\n';
  else
    std::cout << "  message   " << record.message << '\n';
  for (const Json& event : record.events) std::cout << "  event     " << event_line(event, names) << '\n';
  std::cout << "  gas       " << group_digits(record.gas) << '\n';
  if (session.writable()) std::cout << "  saved     call #" << record.seq << " in " << path << '\n';
}

}  // namespace tarvik::tool
