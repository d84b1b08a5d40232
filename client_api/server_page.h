// The answer of list_server built from the platform's texts, host by host in
// list order: the page that JsonSorter::SortAndFilterJsonByKey with a default
// JsonCompare cuts from the server records of all hosts, key "servers",
// byte for byte, with JSON records built for the hosts of the page alone.
//
// Sorted by "name" or "ip", a short page (offset + limit at most an eighth of
// the list) is selected while the hosts come in, keeping the texts of only
// offset + limit of them; a longer one orders the texts of all. Any other
// sort key (the empty one, or one that no record holds) keeps list order,
// and only the hosts of the page are kept. Each way is a plan of its own
// (client_api/page_plans.h); the page chooses one when it is made.
//
// One page belongs to one call; it is not shared between threads.
#ifndef KBX_CLIENT_API_SERVER_PAGE_H_
#define KBX_CLIENT_API_SERVER_PAGE_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <variant>

#include "client_api/page_plans.h"

namespace kbx_internal {

class ServerPage {
 public:
  // A page of `offset` and `limit` (as the sorter takes them), ordered by
  // the record member `sort_by` in the given direction. `expected` is the
  // number of hosts the list says it holds; it only chooses between
  // selecting and ordering all, and any number of hosts may come.
  ServerPage(const std::string& sort_by, bool decreasing, int offset, int limit, size_t expected);
  ServerPage(const ServerPage&) = delete;
  ServerPage& operator=(const ServerPage&) = delete;

  // Takes the next host of the list: its name (the key cut before its first
  // "(") and its ip. Copies what it keeps.
  void Add(const std::string& name, const std::string& ip);

  // Writes the paged list result into `result`, as the sorter writes it, and
  // releases the texts it kept. Returns 0, or -1 with `result` untouched
  // when the offset is below 0 or the limit below -1.
  int Write(Json::Value& result);

 private:
  using Plan = std::variant<RefusedPage, CountOnlyPage, ListOrderPage, SelectedPage, OrderedPage>;

  // Returns the plan of the constructor's arguments, built in place by the
  // variant's in-place constructor and handed to plan_ without a copy: no
  // plan moves (a selection refers to its own order), and no std::get
  // follows, whose check of the alternative would bring a throw into the
  // module.
  static Plan PlanOf(const std::string& sort_by, bool decreasing, int offset, int limit,
                     size_t expected);

  // Returns visit(plan) for the plan that plan_ holds, found with
  // std::get_if, which cannot throw (std::visit would bring a throw into
  // the module for a variant that never lacks a plan).
  template <typename Visit>
  decltype(auto) OnPlan(Visit visit);

  Plan plan_;
};

}  // namespace kbx_internal

#endif  // KBX_CLIENT_API_SERVER_PAGE_H_
