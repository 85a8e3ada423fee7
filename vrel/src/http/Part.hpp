#pragma once
// One part of a request body: a form field or uploaded file of a multipart body, or a whole XML or
// JSON body. Its content points into the body store's buffer or mapped file, so nothing is copied
// and the part is valid until the request ends. The report collector reads its report as the part
// "XML"; the users administration reads uploaded images as file parts.
#include <cstdint>

namespace vrel {

class Arena;

class Part {
public:
    /** A part in arena (not null): no name, no file name, "text/plain", not a file, no content. */
    static Part *alloc(Arena *arena);
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;

    /** Back to the state alloc gives. */
    void reset() noexcept;

    const char *getName() const noexcept { return name_; }
    /** The uploaded file's name; null for a part that is not a file. */
    const char *getFileName() const noexcept { return isaFile_ ? fileName_ : nullptr; }
    const char *getContentType() const noexcept { return contentType_; }
    int64_t getSize() const noexcept { return size_; }
    bool isaFile() const noexcept { return isaFile_; }
    /** The content, NUL-terminated at its size, which goes into size. */
    const char *getContent(int64_t &size) const noexcept {
        size = size_;
        return content_;
    }
    const char *getContentAsString() const noexcept { return content_; }

    /** Writes the content to the file named by the format: an absolute name as it is, any other
     *  reduced to its last component in the home's "logs" directory. Failures raise IOException. */
    void write(const char *format, ...) const __attribute__((format(printf, 2, 3)));

    // Filled by the body parsers; the strings point into the body and are not copied.
    void setName(const char *name) noexcept { name_ = name; }
    /** Also marks the part as a file. */
    void setFileName(const char *fileName) noexcept {
        fileName_ = fileName;
        isaFile_ = true;
    }
    void setContentType(const char *contentType) noexcept { contentType_ = contentType; }
    /** The content is content[0 .. size); content[size] is overwritten with NUL. */
    void setContent(char *content, int64_t size) noexcept {
        content[size] = 0;
        content_ = content;
        size_ = size;
    }

private:
    explicit Part(Arena *arena) noexcept : arena_(arena) {}

    const char *name_ = nullptr;
    const char *fileName_ = nullptr;
    const char *contentType_;
    bool isaFile_ = false;
    const char *content_ = nullptr;
    int64_t size_ = 0;
    Arena *arena_;
};

} // namespace vrel
