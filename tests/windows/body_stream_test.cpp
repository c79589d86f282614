// The stream a response's body reaches the web view in: what a reader of
// IStream relies on (reads in pieces to the end, seeks, the size, clones),
// writes refused, and the same object reached from another apartment, as the
// runtime's reading thread would.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/body_stream.hpp"

namespace ulmaren::platform::windows {
namespace {

class BodyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { ::CoUninitialize(); }
};

std::string read_rest(IStream* stream, ULONG piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    ULONG got = 0;
    const HRESULT result = stream->Read(buffer.data(), piece, &got);
    EXPECT_TRUE(result == S_OK || result == S_FALSE);
    out.append(buffer.data(), got);
    if (got < piece) return out;
  }
}

LARGE_INTEGER by(long long offset) {
  LARGE_INTEGER value;
  value.QuadPart = offset;
  return value;
}

TEST_F(BodyStreamTest, ReadsTheBodyInPiecesToItsEnd) {
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  const auto stream = make_body_stream(body);
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_rest(stream.get(), 4096), body);
  char byte = 0;
  ULONG got = 1;
  EXPECT_EQ(stream->Read(&byte, 1, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
}

TEST_F(BodyStreamTest, AnEmptyBodyReadsNothing) {
  const auto stream = make_body_stream(std::string());
  ASSERT_TRUE(stream);
  EXPECT_EQ(read_rest(stream.get(), 16), "");
}

TEST_F(BodyStreamTest, SeeksFromEachOriginAndTellsItsSize) {
  const auto stream = make_body_stream("0123456789");
  ASSERT_TRUE(stream);
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 10u);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));

  struct Case {
    long long move;
    DWORD origin;
    unsigned long long at;
    std::string rest;
  };
  const Case cases[] = {
      {4, STREAM_SEEK_SET, 4, "456789"},
      {-3, STREAM_SEEK_END, 7, "789"},
      {0, STREAM_SEEK_END, 10, ""},
      {25, STREAM_SEEK_SET, 10, ""},  // past the end: nothing to read
  };
  for (const Case& c : cases) {
    ULARGE_INTEGER now{};
    ASSERT_EQ(stream->Seek(by(c.move), c.origin, &now), S_OK) << c.move;
    EXPECT_EQ(now.QuadPart, c.at) << c.move;
    EXPECT_EQ(read_rest(stream.get(), 3), c.rest) << c.move;
  }
  // From the current place, backwards.
  ASSERT_EQ(stream->Seek(by(2), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(stream->Seek(by(-1), STREAM_SEEK_CUR, nullptr), S_OK);
  EXPECT_EQ(read_rest(stream.get(), 4), "123456789");
  // Before the start, or from no origin: refused, the place kept.
  ASSERT_EQ(stream->Seek(by(5), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_NE(stream->Seek(by(-6), STREAM_SEEK_CUR, nullptr), S_OK);
  EXPECT_NE(stream->Seek(by(0), 7, nullptr), S_OK);
  EXPECT_EQ(read_rest(stream.get(), 8), "56789");
}

TEST_F(BodyStreamTest, ACloneStartsWhereTheStreamIsAndMovesAlone) {
  const auto stream = make_body_stream("abcdef");
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->Seek(by(2), STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(stream->Clone(clone.put()), S_OK);
  EXPECT_EQ(read_rest(clone.get(), 2), "cdef");
  EXPECT_EQ(read_rest(stream.get(), 1), "cdef");
}

TEST_F(BodyStreamTest, RefusesWrites) {
  const auto stream = make_body_stream("abc");
  ASSERT_TRUE(stream);
  ULONG written = 0;
  EXPECT_TRUE(FAILED(stream->Write("x", 1, &written)));
  ULARGE_INTEGER size;
  size.QuadPart = 1;
  EXPECT_TRUE(FAILED(stream->SetSize(size)));
  EXPECT_EQ(read_rest(stream.get(), 8), "abc");
}

// Marshalled to a thread of another apartment, the stream arrives as itself
// rather than as a proxy whose every call waits for this thread's message
// loop. This thread pumps COM's calls while it waits, so that a proxy would
// still be read, and seen for what it is.
struct Reader {
  IStream* carrier = nullptr;
  IStream* arrived = nullptr;
  std::string read;
};

DWORD WINAPI read_elsewhere(void* argument) {
  auto* reader = static_cast<Reader*>(argument);
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IStream* there = nullptr;
  if (SUCCEEDED(::CoGetInterfaceAndReleaseStream(reader->carrier, IID_IStream, reinterpret_cast<void**>(&there)))) {
    reader->arrived = there;
    reader->read = read_rest(there, 5);
    there->Release();
  }
  ::CoUninitialize();
  return 0;
}

TEST_F(BodyStreamTest, ReachesAnotherApartmentAsItself) {
  const auto stream = make_body_stream("from another thread");
  ASSERT_TRUE(stream);
  Reader reader;
  ASSERT_EQ(::CoMarshalInterThreadInterfaceInStream(IID_IStream, stream.get(), &reader.carrier), S_OK);
  HANDLE thread = ::CreateThread(nullptr, 0, &read_elsewhere, &reader, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD which = 0;
  EXPECT_EQ(::CoWaitForMultipleHandles(0, 60000, 1, &thread, &which), S_OK);
  ::CloseHandle(thread);
  EXPECT_EQ(reader.arrived, stream.get());
  EXPECT_EQ(reader.read, "from another thread");
}

}  // namespace
}  // namespace ulmaren::platform::windows
