// A table of the collection: kept in key order, the order in which the cache file lists it,
// with a hash index beside the order. Every cycle looks up each executing task in several
// tables; through the index a look-up touches a few cache lines whatever the table's size,
// where a walk down the ordered tree touches two per level (about 15 levels at 20,000 tasks).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

template <typename Value>
class KeyedTable {
    using Order = std::map<std::string, Value>;

  public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = typename Order::value_type;
    using size_type = std::size_t;
    using iterator = typename Order::iterator;
    using const_iterator = typename Order::const_iterator;

    KeyedTable() = default;
    KeyedTable(std::initializer_list<value_type> entries) : order_(entries) { reindex(); }
    KeyedTable(const KeyedTable& other) : order_(other.order_) { reindex(); }
    // A moved tree keeps its nodes, so the index's views of their keys stay valid.
    KeyedTable(KeyedTable&& other) noexcept
        : order_(std::move(other.order_)), index_(std::move(other.index_)) {
        other.order_.clear();
        other.index_.clear();
    }
    KeyedTable& operator=(const KeyedTable& other) {
        if (this != &other) {
            order_ = other.order_;
            reindex();
        }
        return *this;
    }
    KeyedTable& operator=(KeyedTable&& other) noexcept {
        if (this != &other) {
            order_ = std::move(other.order_);
            index_ = std::move(other.index_);
            other.order_.clear();
            other.index_.clear();
        }
        return *this;
    }

    iterator begin() { return order_.begin(); }
    iterator end() { return order_.end(); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }
    size_type size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

    iterator find(std::string_view key) {
        auto found = index_.find(key);
        return found == index_.end() ? order_.end() : found->second;
    }
    const_iterator find(std::string_view key) const {
        auto found = index_.find(key);
        return found == index_.end() ? order_.end() : const_iterator(found->second);
    }
    size_type count(std::string_view key) const { return index_.count(key); }
    Value& at(std::string_view key) {
        auto found = index_.find(key);
        if (found == index_.end()) throw std::out_of_range("KeyedTable::at");
        return found->second->second;
    }
    const Value& at(std::string_view key) const {
        auto found = index_.find(key);
        if (found == index_.end()) throw std::out_of_range("KeyedTable::at");
        return found->second->second;
    }

    Value& operator[](const std::string& key) { return try_emplace(key).first->second; }
    Value& operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }

    template <typename Key, typename... Args>
    std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args) {
        auto found = index_.find(std::string_view(key));
        if (found != index_.end()) return {found->second, false};
        return {add(order_.try_emplace(std::forward<Key>(key), std::forward<Args>(args)...).first),
                true};
    }
    template <typename Key, typename V>
    std::pair<iterator, bool> emplace(Key&& key, V&& value) {
        return try_emplace(std::forward<Key>(key), std::forward<V>(value));
    }
    template <typename Key, typename V>
    std::pair<iterator, bool> insert_or_assign(Key&& key, V&& value) {
        auto found = index_.find(std::string_view(key));
        if (found != index_.end()) {
            found->second->second = std::forward<V>(value);
            return {found->second, false};
        }
        return {add(order_.try_emplace(std::forward<Key>(key), std::forward<V>(value)).first),
                true};
    }
    // With a hint of where the key belongs in the order (the end, when loading a file that
    // lists its keys in order), which spares the search down the tree.
    template <typename Key, typename V>
    iterator insert_or_assign(const_iterator hint, Key&& key, V&& value) {
        auto found = index_.find(std::string_view(key));
        if (found != index_.end()) {
            found->second->second = std::forward<V>(value);
            return found->second;
        }
        return add(order_.emplace_hint(hint, std::forward<Key>(key), std::forward<V>(value)));
    }

    iterator erase(iterator position) {
        index_.erase(std::string_view(position->first));
        return order_.erase(position);
    }
    size_type erase(std::string_view key) {
        auto found = index_.find(key);
        if (found == index_.end()) return 0;
        iterator position = found->second;
        index_.erase(found);
        order_.erase(position);
        return 1;
    }
    void clear() {
        index_.clear();
        order_.clear();
    }

    friend bool operator==(const KeyedTable& a, const KeyedTable& b) {
        return a.order_ == b.order_;
    }

  private:
    iterator add(iterator position) {
        index_.emplace(std::string_view(position->first), position);
        return position;
    }
    void reindex() {
        index_.clear();
        index_.reserve(order_.size());
        for (iterator position = order_.begin(); position != order_.end(); ++position)
            add(position);
    }

    Order order_;
    // Views of the keys held by the tree's nodes, which never move while they exist.
    std::unordered_map<std::string_view, iterator> index_;
};
