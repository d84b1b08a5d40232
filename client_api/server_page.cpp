#include "client_api/server_page.h"

#include <cstdint>

namespace kbx_internal {

ServerPage::Plan ServerPage::PlanOf(const std::string& sort_by, bool decreasing, int offset,
                                    int limit, size_t expected) {
  if (offset < 0 || limit < -1) return Plan(std::in_place_type<RefusedPage>);
  if (limit == 0) return Plan(std::in_place_type<CountOnlyPage>);
  // Both terms are int values of 0 or more: the sum fits a size_t.
  const size_t end =
      limit == -1 ? SIZE_MAX : static_cast<size_t>(offset) + static_cast<size_t>(limit);
  const PagePlaces places{offset, end};
  // The records' members are "name" and "ip", both strings: under any other
  // key every record reads null, all compare equal and keep list order.
  if (sort_by != "name" && sort_by != "ip") return Plan(std::in_place_type<ListOrderPage>, places);
  const bool by_name = sort_by == "name";
  if (end != SIZE_MAX && SelectsHead(expected, end)) {
    return Plan(std::in_place_type<SelectedPage>, by_name, decreasing, places);
  }
  return Plan(std::in_place_type<OrderedPage>, by_name, decreasing, places);
}

ServerPage::ServerPage(const std::string& sort_by, bool decreasing, int offset, int limit,
                       size_t expected)
    : plan_(PlanOf(sort_by, decreasing, offset, limit, expected)) {}

template <typename Visit>
decltype(auto) ServerPage::OnPlan(Visit visit) {
  if (auto* selected = std::get_if<SelectedPage>(&plan_)) return visit(*selected);
  if (auto* ordered = std::get_if<OrderedPage>(&plan_)) return visit(*ordered);
  if (auto* list_order = std::get_if<ListOrderPage>(&plan_)) return visit(*list_order);
  if (auto* count_only = std::get_if<CountOnlyPage>(&plan_)) return visit(*count_only);
  return visit(*std::get_if<RefusedPage>(&plan_));
}

void ServerPage::Add(const std::string& name, const std::string& ip) {
  OnPlan([&](auto& plan) { plan.Add(name, ip); });
}

int ServerPage::Write(Json::Value& result) {
  return OnPlan([&](auto& plan) { return plan.Write(result); });
}

}  // namespace kbx_internal
