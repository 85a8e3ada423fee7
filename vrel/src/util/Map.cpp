#include "util/Map.hpp"

#include <cstdio>
#include <memory_resource>
#include <strings.h>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"
#include "util/Str.hpp"

namespace vrel {

MapBase::MapBase(std::pmr::memory_resource *arena) : arena_(arena) { VREL_ASSERT(arena); }

MapBase::~MapBase() {
    if (!arena_)
        clear();
}

MapBase::Key *MapBase::find(const char *key) const noexcept {
    if (key)
        for (Key *k = keys_; k; k = k->next)
            if (strcasecmp(k->key, key) == 0)
                return k;
    return nullptr;
}

MapBase::Key *MapBase::findOrAdd(const char *key) {
    if (Key *k = find(key))
        return k;
    void *p = arena_ ? arena_->allocate(sizeof(Key), alignof(Key)) : ALLOC(sizeof(Key));
    keys_ = new (p) Key{key, keys_, nullptr};
    length_++;
    return keys_;
}

MapBase::Value *MapBase::newValue(void *value, Value *next) {
    void *p = arena_ ? arena_->allocate(sizeof(Value), alignof(Value)) : ALLOC(sizeof(Value));
    return new (p) Value{value, next};
}

void MapBase::freeValues(Value *values) noexcept {
    if (arena_)
        return;
    while (values) {
        Value *next = values->next;
        FREE(values);
        values = next;
    }
}

void MapBase::freeKey(Key *key) noexcept {
    freeValues(key->values);
    if (!arena_)
        FREE(key);
}

void MapBase::putValue(const char *key, void *value) {
    if (!key)
        return;
    Key *k = findOrAdd(key);
    if (value)
        k->values = newValue(value, k->values);
    timestamp_++;
}

void MapBase::setValue(const char *key, void *value) {
    if (!key)
        return;
    Key *k = findOrAdd(key);
    // Allocate before dropping the old values, so a failure leaves them in place.
    Value *only = value ? newValue(value, nullptr) : nullptr;
    freeValues(k->values);
    k->values = only;
    timestamp_++;
}

void MapBase::remove(const char *key) noexcept {
    timestamp_++;
    if (!key)
        return;
    for (Key **link = &keys_; *link; link = &(*link)->next)
        if (strcasecmp((*link)->key, key) == 0) {
            Key *k = *link;
            *link = k->next;
            freeKey(k);
            length_--;
            return;
        }
}

void MapBase::clear() noexcept {
    timestamp_++;
    while (keys_) {
        Key *next = keys_->next;
        freeKey(keys_);
        keys_ = next;
    }
    length_ = 0;
}

bool MapBase::valueContains(const char *key, const char *text) const noexcept {
    if (!text)
        return false;
    if (Key *k = find(key))
        for (Value *v = k->values; v; v = v->next)
            if (Str::sub(static_cast<const char *>(v->value), text))
                return true;
    return false;
}

void MapBase::checkStamp(unsigned stamp) const {
    if (timestamp_ != stamp)
        THROW_PLAIN(AssertException, "M->timestamp == stamp");
}

const char *MapBase::formatKey(char *buffer, const char *format, va_list ap) noexcept {
    buffer[0] = 0;
    if (format)
        vsnprintf(buffer, 256, format, ap);
    return buffer;
}

void MapBase::list() const {
    printf("{");
    for (Key *k = keys_; k; k = k->next) {
        printf("%s={", k->key);
        if (!k->values)
            printf("null");
        for (Value *v = k->values; v; v = v->next)
            printf(v->next ? "%p, " : "%p", v->value);
        printf(k->next ? "}, " : "}");
    }
    printf("}\n");
}

} // namespace vrel
