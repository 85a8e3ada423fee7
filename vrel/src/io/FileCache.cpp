#include "io/FileCache.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "exceptions/Exception.hpp"
#include "io/File.hpp"
#include "base/Error.hpp"

namespace vrel {

FileCache *FileCache::getInstance() {
    FileCache *cache = instance_.load(std::memory_order_acquire);
    if (!cache) {
        std::lock_guard<std::mutex> lock(instanceMutex_);
        cache = instance_.load(std::memory_order_relaxed);
        if (!cache) {
            owned_.reset(new FileCache());
            cache = owned_.get();
            instance_.store(cache, std::memory_order_release);
        }
    }
    return cache;
}

void FileCache::free() {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    FileCache *cache = instance_.load();
    if (!cache)
        return;
    // Byte counts are printed plainly until the units module offers its byte text.
    char bytes[32];
    snprintf(bytes, sizeof bytes, "%lld B", (long long)cache->size_.load());
    Error::debug("File cache finalized. Releasing %s in %d memory mapped file(s)\n", bytes, cache->files_.load());
    instance_.store(nullptr);
    owned_.reset();
}

FileCache::FileCache() = default;

FileCache::~FileCache() = default;

FileMap *FileCache::mapOf(const Table::iterator &it) noexcept { return &it->second->map_; }

// A map is current while its file is the same regular file of the same size and modification time.
// A truncated file is caught here, before anyone sends from a map that now reaches past its end.
bool FileCache::isCurrent(const FileMap *map, const struct stat *current) const {
    if (map->stale.load())
        return false;
    struct stat st;
    if (!current) {
        if (::lstat(map->file->getPath(), &st) != 0)
            return false;
        current = &st;
    }
    return S_ISREG(current->st_mode) && current->st_size == map->size && current->st_mtime == map->mtime;
}

void FileCache::setStale(FileMap *map) noexcept {
    if (map)
        map->stale.store(true);
}

void FileCache::remove(Table &table, Table::iterator it) {
    FileMap *map = mapOf(it);
    files_--;
    size_ -= (int64_t)map->length;
    map->table = nullptr;
    table.erase(it);
}

FileMap *FileCache::get(const char *path, bool compressed, const struct stat *current) {
    VREL_ASSERT(path);
    std::lock_guard<std::mutex> lock(mutex_);
    Table &table = compressed ? compressed_ : plain_;
    auto it = table.find(path);
    if (it != table.end()) {
        FileMap *map = mapOf(it);
        if (isCurrent(map, current)) {
            map->refcount++;
            return map;
        }
        if (map->refcount <= 0) {
            remove(table, it);
        } else {
            // Its users keep the old bytes; the last of them frees it.
            detached_.emplace(map, std::move(it->second));
            table.erase(it);
            files_--;
            size_ -= (int64_t)map->length;
            map->table = nullptr;
            map->stale = true;
            map->removable = true;
        }
    }
    auto file = std::make_unique<File>("%s", path);
    FileMap *map = file->map(compressed ? "rz" : "r");
    if (!map) {
        int error = errno;
        file.reset();
        Error::error("FileCache: cannot cache file '%s' -- %s\n", path, strerror(error));
        errno = error;
        return nullptr;
    }
    int64_t max = maxSize_.load();
    if (max > 0 && size_ + (int64_t)map->length > max)
        evict(map->length);
    map->removable = max == 0;
    map->refcount = 1;
    map->table = &table;
    table.emplace(path, std::move(file));
    files_++;
    size_ += (int64_t)map->length;
    return map;
}

// Frees unused maps, plain ones first, until the new map fits. Maps in use are never evicted, so the
// cache may stay above its limit.
void FileCache::evict(size_t needed) {
    int64_t max = maxSize_.load();
    for (Table *table : {&plain_, &compressed_}) {
        for (auto it = table->begin(); it != table->end();) {
            if (size_ + (int64_t)needed <= max)
                return;
            auto next = std::next(it);
            if (mapOf(it)->refcount <= 0)
                remove(*table, it);
            it = next;
        }
    }
}

void FileCache::returnMap(FileMap *map) {
    VREL_ASSERT(map);
    // The count drops under the mutex: a get may hand the same map out again at any moment, and a
    // stale map may be detached from its table by another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (--map->refcount > 0 || !map->removable)
        return;
    if (map->table) {
        Table &table = *static_cast<Table *>(map->table);
        auto it = table.find(map->file->getPath());
        if (it != table.end() && mapOf(it) == map) {
            remove(table, it);
            return;
        }
    } else if (map->stale && detached_.erase(map)) {
        return;
    }
    Error::error("File cache: requested to remove file (%s) not in cache\n", map->file ? map->file->getPath() : "?");
}

void FileCache::setMaxSize(int64_t size) {
    VREL_ASSERT(size >= 0);
    maxSize_ = (size > 0 && size < MinMaxSize) ? MinMaxSize : size;
}

} // namespace vrel
