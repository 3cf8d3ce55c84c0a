// Shared set-up of the parse driver tests: a private folder for the files a
// test writes, a context whose messages are captured, the fixture folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "xml_schema.h"

// The folder comes from the XMLSCHEMA_FIXTURES macro, a string that has to be defined wherever
// this header is compiled.
inline std::string xmlFixture(const std::string& name) {
    return std::string(XMLSCHEMA_FIXTURES) + "/" + name;
}

// Padding bytes count too, so a record passes only if its whole memory was cleared; n of 0 gives
// true.
inline bool allZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

class XmlTest : public ::testing::Test {
protected:
    // A derived SetUp calls this one first, because useHooks() hands out_ to the context it makes.
    void SetUp() override {
        char tmpl[] = "/tmp/xmlschema-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        out_ = open_memstream(&outBuf_, &outLen_);
        ASSERT_NE(out_, nullptr);
        useHooks(nullptr);
    }

    void TearDown() override {
        // The context holds out_, so it goes before the stream is closed. The buffer of
        // open_memstream belongs to the caller and is freed only after fclose, which can still
        // update it.
        releaseXmlParseContext(ctx_);
        fclose(out_);
        free(outBuf_);
        std::filesystem::remove_all(dir_);
    }

    // A fresh context with these hooks (the captured messages are kept).
    void useHooks(const XmlSeenHooks* hooks) {
        releaseXmlParseContext(ctx_);
        ctx_ = createXmlParseContext(hooks, out_);
        ASSERT_NE(ctx_, nullptr);
    }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    template <typename R>
    int parse(const std::string& path, const XmlElement* table, R& rec,
              XmlDeclaration* decl = nullptr) {
        // The driver clears sizeof rec bytes with memset, so R has to be a plain record type.
        return parseXmlFile(path.c_str(), ctx_, table, &rec, sizeof rec, decl);
    }

    template <typename R>
    int parseText(const std::string& text, const XmlElement* table, R& rec) {
        return parseXmlText("text", text.data(), text.size(), ctx_, table, &rec, sizeof rec,
                            nullptr);
    }

    // The messages printed since the last call.
    std::string output() {
        // outBuf_ and outLen_ are current only after a flush.
        fflush(out_);
        std::string all(outBuf_, outLen_);
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    std::string dir_;
    XmlParseContext* ctx_ = nullptr;

private:
    FILE* out_ = nullptr;
    char* outBuf_ = nullptr;
    size_t outLen_ = 0;
    // Length of the text output() has already handed out.
    size_t seen_ = 0;
};
