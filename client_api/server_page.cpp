#include "client_api/server_page.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace kbx_internal {

ServerPage::Plan ServerPage::PlanOf(const std::string& sort_by, int offset, int limit,
                                    size_t expected) {
  if (offset < 0 || limit < -1) return {Mode::kRefused, false, 0, 0};
  if (limit == 0) return {Mode::kCount, false, 0, 0};
  const size_t begin = static_cast<size_t>(offset);
  // Both terms are int values of 0 or more: the sum fits a size_t.
  const size_t end = limit == -1 ? SIZE_MAX : begin + static_cast<size_t>(limit);
  // The records' members are "name" and "ip", both strings: under any other
  // key every record reads null, all compare equal and keep list order.
  if (sort_by != "name" && sort_by != "ip") return {Mode::kListOrder, false, begin, end};
  const bool by_name = sort_by == "name";
  if (end != SIZE_MAX && SelectsHead(expected, end)) return {Mode::kSelect, by_name, begin, end};
  return {Mode::kOrderAll, by_name, begin, end};
}

ServerPage::ServerPage(const std::string& sort_by, bool decreasing, int offset, int limit,
                       size_t expected)
    : plan_(PlanOf(sort_by, offset, limit, expected)),
      offset_(offset),
      order_(keys_, decreasing),
      selector_(plan_.mode == Mode::kSelect ? plan_.end : 0, order_) {
  if (plan_.mode == Mode::kListOrder) page_ = Json::Value(Json::arrayValue);
  // Reserved once, never moved: the kept items point into it.
  if (plan_.mode == Mode::kSelect) slots_.reserve(plan_.end);
}

void ServerPage::Add(const std::string& name, const std::string& ip) {
  const size_t position = hosts_++;
  switch (plan_.mode) {
    case Mode::kRefused:
    case Mode::kCount:
      return;
    case Mode::kListOrder:
      if (position >= plan_.begin && position < plan_.end) AppendRecord(name.c_str(), ip.c_str());
      return;
    case Mode::kSelect: {
      const Item candidate{(plan_.by_name ? name : ip).c_str(), position, 0};
      selector_.Offer(candidate, [&](const Item& item, const Item* out) {
        // A new slot while the selection fills, then the slot of the host
        // that this one pushes out.
        const size_t slot = out != nullptr ? out->slot : slots_.size();
        if (out == nullptr) slots_.emplace_back();
        Texts& texts = slots_[slot];
        texts.name = name;
        texts.ip = ip;
        return Item{(plan_.by_name ? texts.name : texts.ip).c_str(), item.position, slot};
      });
      return;
    }
    case Mode::kOrderAll:
      at_.push_back({arena_.size(), arena_.size() + name.size() + 1});
      arena_.append(name.c_str(), name.size() + 1);
      arena_.append(ip.c_str(), ip.size() + 1);
      return;
  }
}

void ServerPage::AppendRecord(const char* name, const char* ip) {
  // Member names that the record owns: no value of the answer points into
  // the module's pages.
  Json::Value record(Json::objectValue);
  record["name"] = Json::Value(name, name + std::strlen(name));
  record["ip"] = Json::Value(ip, ip + std::strlen(ip));
  page_.append(std::move(record));
}

template <typename TextsOf>
void ServerPage::AppendSorted(const std::vector<Item>& sorted, size_t begin, size_t end,
                              TextsOf texts_of) {
  page_ = Json::Value(Json::arrayValue);
  for (size_t i = begin; i < end && i < sorted.size(); ++i) {
    const std::pair<const char*, const char*> texts = texts_of(sorted[i]);
    AppendRecord(texts.first, texts.second);
  }
}

int ServerPage::Write(Json::Value& result) {
  switch (plan_.mode) {
    case Mode::kRefused:
      return -1;
    case Mode::kCount:
      result["total"] = Json::Value(static_cast<unsigned int>(hosts_));
      return 0;
    case Mode::kListOrder:
      break;
    case Mode::kSelect: {
      const std::vector<Item> sorted = std::move(selector_).Sorted();
      AppendSorted(sorted, plan_.begin, plan_.end, [this](const Item& item) {
        const Texts& texts = slots_[item.slot];
        return std::make_pair(texts.name.c_str(), texts.ip.c_str());
      });
      std::vector<Texts>().swap(slots_);
      break;
    }
    case Mode::kOrderAll: {
      std::vector<Item> items;
      items.reserve(at_.size());
      for (size_t i = 0; i < at_.size(); ++i) {
        const size_t text = plan_.by_name ? at_[i].name : at_[i].ip;
        // c_str(), not data(): the non-const data() is a newer symbol of the
        // C++ runtime than the appliance's oldest one, and a Debug build
        // calls it out of line.
        items.push_back({arena_.c_str() + text, i, i});
      }
      {
        std::vector<Item> buffer(items.size() / 2);
        MergeSort(items.data(), items.size(), buffer.data(), order_);
      }
      AppendSorted(items, plan_.begin, plan_.end, [this](const Item& item) {
        const TextsAt& at = at_[item.slot];
        return std::make_pair(arena_.c_str() + at.name, arena_.c_str() + at.ip);
      });
      std::string().swap(arena_);
      std::vector<TextsAt>().swap(at_);
      break;
    }
  }
  const unsigned int total = page_.size();
  result["servers"].swap(page_);
  result["total"] = Json::Value(total);
  result["offset"] = Json::Value(offset_);
  return 0;
}

}  // namespace kbx_internal
