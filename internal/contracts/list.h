// List<T>: a list that tells "absent" from "empty". Absent lists are written
// as JSON null, empty ones as []. Reading an absent list sees no elements, and
// adding an element to an absent list makes it present, so code that only
// iterates or appends need not care about the difference.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace quarn::contracts {

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;  // absent; note that `list = {}` also makes it absent
  List(std::vector<T> items) : items_(std::move(items)), present_(true) {}
  List(std::initializer_list<T> items) : items_(items), present_(true) {}
  // A present list with no elements.
  static List Empty() { return List(std::vector<T>{}); }

  bool present() const { return present_; }
  bool absent() const { return !present_; }
  // Makes the list absent again, dropping its elements.
  void reset() {
    items_.clear();
    present_ = false;
  }
  // Makes the list present, keeping any elements.
  void set_present() { present_ = true; }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T& operator[](std::size_t i) { return items_[i]; }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

  void push_back(T item) {
    present_ = true;
    items_.push_back(std::move(item));
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    present_ = true;
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void reserve(std::size_t n) { items_.reserve(n); }

  // The elements; empty when absent.
  const std::vector<T>& items() const { return items_; }

  friend bool operator==(const List&, const List&) = default;

 private:
  std::vector<T> items_;
  bool present_ = false;
};

}  // namespace quarn::contracts
