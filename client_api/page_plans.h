// The plans by which ServerPage (client_api/server_page.h) builds a page of
// server records from the hosts of the list, one type per plan, each holding
// the state of its own plan alone. Every plan takes the hosts one by one in
// list order (Add: the name, already cut before its first "(", and the ip;
// it copies what it keeps) and then writes the list result as
// JsonSorter::SortAndFilterJsonByKey writes it (Write, which releases what
// it kept and returns 0, or -1 with `result` untouched).
//
// A plan belongs to one call; it is not shared between threads.
#ifndef KBX_CLIENT_API_PAGE_PLANS_H_
#define KBX_CLIENT_API_PAGE_PLANS_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "toolkit/keyed_order.h"
#include "toolkit/sort_steps.h"

namespace kbx_internal {

// The places of a page in its order: from `offset` (0 or more) to one
// before `end` (SIZE_MAX: no limit).
struct PagePlaces {
  int offset;
  size_t end;

  size_t begin() const { return static_cast<size_t>(offset); }
};

// An offset below 0 or a limit below -1: keeps nothing, writes nothing.
class RefusedPage {
 public:
  void Add(const std::string&, const std::string&) {}
  int Write(Json::Value&) { return -1; }
};

// A limit of 0: counts the hosts, writes "total" alone.
class CountOnlyPage {
 public:
  void Add(const std::string&, const std::string&) { ++hosts_; }
  int Write(Json::Value& result);

 private:
  size_t hosts_ = 0;
};

// A sort key that no record holds (the records' members are "name" and
// "ip"; under any other key every record reads null, all compare equal and
// keep list order): builds the records of the page's hosts as they come.
class ListOrderPage {
 public:
  explicit ListOrderPage(PagePlaces places);
  void Add(const std::string& name, const std::string& ip);
  int Write(Json::Value& result);

 private:
  const PagePlaces places_;
  size_t hosts_ = 0;     // hosts added
  Json::Value records_;  // the records of the page so far
};

// Sorted by "name" or "ip", a short page: selects the first places.end
// hosts of the order while the hosts come in, keeping the texts of those
// alone.
class SelectedPage {
 public:
  SelectedPage(bool by_name, bool decreasing, PagePlaces places);
  SelectedPage(const SelectedPage&) = delete;
  SelectedPage& operator=(const SelectedPage&) = delete;
  void Add(const std::string& name, const std::string& ip);
  int Write(Json::Value& result);

 private:
  // The texts of a kept host.
  struct Texts {
    std::string name;
    std::string ip;
  };

  // A host in the selection's order: the text it is sorted by, its place in
  // the list, and its texts once kept (nullptr while it is only offered).
  struct Kept {
    const char* text;
    size_t position;
    Texts* texts;
  };

  const bool by_name_;  // sorted by "name", else by "ip"
  const PagePlaces places_;
  const TextOrder order_;
  size_t hosts_ = 0;  // hosts offered
  // The texts of the kept hosts, reserved once and never moved: the kept
  // hosts point into it. A host that the selection pushes out leaves its
  // texts to the one that pushes it out.
  std::vector<Texts> texts_;
  HeadSelector<Kept, const TextOrder> selector_;
};

// Sorted by "name" or "ip", any longer page: keeps the texts of all hosts
// and orders them once all have come.
class OrderedPage {
 public:
  OrderedPage(bool by_name, bool decreasing, PagePlaces places);
  void Add(const std::string& name, const std::string& ip);
  int Write(Json::Value& result);

 private:
  // Where a host's texts begin in arena_.
  struct TextsAt {
    size_t name;
    size_t ip;
  };

  // A host in the order: the text it is sorted by and its place in the
  // list, which is also its entry of at_.
  struct Placed {
    const char* text;
    size_t position;
  };

  const bool by_name_;  // sorted by "name", else by "ip"
  const PagePlaces places_;
  const TextOrder order_;
  std::string arena_;        // every host's texts, each ended by NUL
  std::vector<TextsAt> at_;  // where each host's texts are, in list order
};

}  // namespace kbx_internal

#endif  // KBX_CLIENT_API_PAGE_PLANS_H_
