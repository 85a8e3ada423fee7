#pragma once
// The process-wide cache of memory-mapped files that the default servlet serves static content from.
// Files are mapped once (plain, or as a gzip copy), shared by reference count, refreshed when the file
// changed on disk, and evicted when unused and the cache exceeds its size limit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct stat;

namespace vrel {

class File;
struct FileMap;

class FileCache {
public:
    static constexpr int64_t DefaultMaxSize = 10240000;
    static constexpr int64_t MinMaxSize = 1024000;

    /** The singleton, made on first call. */
    static FileCache *getInstance();
    /** Frees every cached map and the singleton, if there is one. */
    static void free();

    /**
     * The map of path, plain or gzip-compressed, with its reference count raised; null when the file
     * cannot be mapped. A cached map whose file changed size or modification time is replaced. A caller
     * that has just read path's status with lstat gives it as current, which spares a second one.
     */
    FileMap *get(const char *path, bool compressed, const struct stat *current = nullptr);
    /** Gives back a map from get (the system's FileCache_return: return is a keyword here). */
    void returnMap(FileMap *map);
    /** The maps from get that the user found out of date: the next get maps the file afresh. */
    static void setStale(FileMap *map) noexcept;

    /** 0 keeps nothing; anything else below MinMaxSize is raised to it. Evicts nothing by itself. */
    void setMaxSize(int64_t bytes);
    int64_t getMaxSize() const noexcept { return maxSize_.load(); }
    int files() const noexcept { return files_.load(); }
    int64_t size() const noexcept { return size_.load(); }

private:
    /** A cached file owns its map; the table owns the file. */
    using Table = std::unordered_map<std::string, std::unique_ptr<File>>;

    friend struct std::default_delete<FileCache>;
    FileCache();
    ~FileCache();
    void evict(size_t needed);
    void remove(Table &table, Table::iterator it);
    bool isCurrent(const FileMap *map, const struct stat *current) const;
    static FileMap *mapOf(const Table::iterator &it) noexcept;

    std::atomic<int> files_{0};
    std::mutex mutex_;
    Table plain_;
    Table compressed_;
    /** Files taken out of their table while users still read their maps; the last return frees them. */
    std::unordered_map<const FileMap *, std::unique_ptr<File>> detached_;
    std::atomic<int64_t> maxSize_{DefaultMaxSize};
    std::atomic<int64_t> size_{0};

    // The owner, changed under instanceMutex_; instance_ is what getInstance reads without the lock.
    static inline std::unique_ptr<FileCache> owned_;
    static inline std::atomic<FileCache *> instance_{nullptr};
    static inline std::mutex instanceMutex_;
};

} // namespace vrel
