// The hashing cursor: bytes written in any order, stored before the run, or
// dropped and written again all end in the digest of the file as it is.
#include "downloader/hash_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download_test_util.h"
#include "downloader/file_helpers.h"
#include "support/test_sysroot.h"

namespace {

using download_test::MiB;

// A byte range of the file, given as offset and length. It is written from the same range of a
// payload.
struct Block {
  int64_t offset;
  int64_t size;
};

// Holds a file created at its full size and the payload its blocks are cut from. Cursor links a
// HashCursor to the file's writes, so each test only chooses the order of blocks.
struct CursorEnv {
  testing_support::TestSysroot sysroot;
  std::string path = (sysroot.path() / "file.bin").string();
  std::string data;
  std::shared_ptr<ranger::TargetFile> file;

  // The file exists at its full size before any write, so blocks can land at any offset in any
  // order.
  explicit CursorEnv(int64_t size, uint32_t seed = 5) : data(download_test::Payload(size, seed)) {
    EXPECT_TRUE(ranger::CreateFixedSizeFile(path, size));
    file = std::make_shared<ranger::TargetFile>(path);
    EXPECT_TRUE(file->Open());
  }
  std::unique_ptr<ranger::HashCursor> Cursor(int type = 0) {
    auto cursor = std::make_unique<ranger::HashCursor>(type, *file);
    ranger::HashCursor* raw = cursor.get();
    // Every later Write on the file is reported to the cursor through a raw pointer, so the
    // returned cursor must stay alive for as long as the file is written.
    file->set_write_observer([raw](int64_t o, const void* d, int64_t n) { raw->OnWritten(o, d, n); });
    return cursor;
  }
  void Write(const Block& b, const std::string& bytes) {
    // Bytes come from the payload at the block's own offset, so once every block is written the
    // file equals the payload.
    ASSERT_EQ(file->Write(b.offset, bytes.data() + b.offset, b.size), b.size);
  }
  std::string FileDigest(int type = 0) {
    std::string out;
    EXPECT_EQ(ranger::FileHash(type, *file, nullptr, &out), ranger::SUCCESSED);
    return out;
  }
};

TEST(HashCursorTest, WriteOrdersGiveTheDigestOfTheFile) {
  // 4 MiB plus 333 bytes gives four blocks, the last one MiB + 333 long, so the file's end is not
  // MiB aligned.
  const int64_t size = 4 * MiB + 333;
  const Block b0{0, MiB}, b1{MiB, MiB}, b2{2 * MiB, MiB}, b3{3 * MiB, MiB + 333};
  struct Case {
    const char* name;
    std::vector<Block> order;
    bool reads_back;
  };
  const Case cases[] = {
      {"in order", {b0, b1, b2, b3}, false},
      {"later slices first", {b3, b2, b1, b0}, true},
      {"interleaved", {b2, b0, b3, b1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorEnv env(size);
    auto cursor = env.Cursor();
    for (const Block& b : c.order) env.Write(b, env.data);
    std::string digest;
    ASSERT_EQ(cursor->Finish(size, nullptr, &digest), ranger::SUCCESSED);
    EXPECT_EQ(digest, env.FileDigest());
    EXPECT_EQ(digest, download_test::Md5OfFile(env.path));
    EXPECT_EQ(cursor->hashed(), size);
    // Blocks written in order are hashed as they arrive and nothing is read back. When a later
    // block comes first, the cursor reads some bytes back from the file, but never the whole file.
    if (c.reads_back) {
      EXPECT_GT(cursor->read_back(), 0);
      EXPECT_LT(cursor->read_back(), size);
    } else {
      EXPECT_EQ(cursor->read_back(), 0);
    }
  }
}

TEST(HashCursorTest, StoredPrefixIsReadAndTheRestHashedAsWritten) {
  const int64_t size = 3 * MiB;
  CursorEnv env(size);
  // An earlier run stored the first MiB.
  env.Write({0, MiB}, env.data);
  auto cursor = env.Cursor();
  // The first MiB was on disk before the cursor observed any write, so it is marked as present.
  // Finish must then read it back, which is why read_back is at least one MiB.
  cursor->MarkWritten(0, MiB);
  env.Write({MiB, MiB}, env.data);
  env.Write({2 * MiB, MiB}, env.data);
  std::string digest;
  ASSERT_EQ(cursor->Finish(size, nullptr, &digest), ranger::SUCCESSED);
  EXPECT_EQ(digest, download_test::Md5OfFile(env.path));
  EXPECT_GE(cursor->read_back(), MiB);
}

TEST(HashCursorTest, DroppedBytesWrittenAgainCountAsTheyAreNow) {
  const int64_t size = 2 * MiB;
  CursorEnv env(size);
  auto cursor = env.Cursor();
  const std::string other = download_test::Payload(size, 77);
  env.Write({0, MiB}, other);
  env.Write({MiB, MiB}, env.data);
  // The first slice failed: its bytes come again, now different.
  cursor->OnDropped(0, MiB);
  env.Write({0, MiB}, env.data);
  std::string digest;
  ASSERT_EQ(cursor->Finish(size, nullptr, &digest), ranger::SUCCESSED);
  EXPECT_EQ(digest, download_test::Md5OfFile(env.path));
  EXPECT_EQ(download_test::ReadBytes(env.path), env.data);
}

TEST(HashCursorTest, EveryHashTypeMatchesTheFileHash) {
  // Types 0 to 3 are also given to FileHash for the comparison. Writing the upper part first means
  // the lower half must be read back for every type.
  for (int type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    const int64_t size = MiB + 17;
    CursorEnv env(size);
    auto cursor = env.Cursor(type);
    env.Write({MiB / 2, size - MiB / 2}, env.data);
    env.Write({0, MiB / 2}, env.data);
    std::string digest;
    ASSERT_EQ(cursor->Finish(size, nullptr, &digest), ranger::SUCCESSED);
    EXPECT_EQ(digest, env.FileDigest(type));
  }
}

TEST(HashCursorTest, StopDuringTheFinalReadIsCanceled) {
  const int64_t size = MiB;
  CursorEnv env(size);
  auto cursor = env.Cursor();
  ranger::Options options;  // its stop event starts set
  std::string digest;
  // Nothing was written, so Finish has to read the whole MiB back, and it meets the already set
  // stop event during that read.
  EXPECT_EQ(cursor->Finish(size, &options, &digest), ranger::CANCELED);
}

}  // namespace
