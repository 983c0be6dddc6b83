// Device queries: the configuration descriptor copy (any listed device,
// bounded by the room, bLength and the bytes the device really sent), the
// device descriptor (never provided), the USB IDs and the device reset.
#include <string>
#include <vector>

#include "LibraryFixture.h"

namespace brelk::test {
namespace {

using Queries = XferHost;

// One row of the table. The expected count is the smallest of the room, the descriptor's own
// bLength and the bytes the device sent: LongRoom255 gives min(255, 255, 46) = 46, and ShortRoom64
// gives min(64, 9, 4) = 4.
struct DescriptorCase {
  const char *name;
  const char *description;
  bool open;
  uint32_t room;
  uint32_t copied;  // bytes copied and the count stored
};

// GoogleTest prints a failing case's parameter through this; without it the struct would show up
// as raw bytes.
std::ostream &operator<<(std::ostream &os, const DescriptorCase &c) { return os << c.name; }

class ConfigDescriptor : public XferHost, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(ConfigDescriptor, CopiesTheSmallerOfRoomAndLength) {
  const DescriptorCase &c = GetParam();
  uint32_t location = Plug(c.description);
  Load();
  // The descriptor must come out the same whether the device is open or only listed, so the open
  // is part of the case.
  if (c.open) {
    ASSERT_EQ(api_.OpenDevice(location), 0);
  }
  // The 16 spare bytes keep a short overrun inside the vector, where the last loop can see it, and
  // give the Room0 cases a real pointer to pass.
  std::vector<uint8_t> buffer(c.room + 16, 0xEE);
  uint32_t count = c.room;
  // 2 is neither success (1) nor failure (0), so a result that was never stored cannot pass.
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.GetConfigDscr(location, buffer.data(), &count); }), "");
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(count, c.copied);
  // The header of every family model, as far as it was copied (desc=long
  // differs only in its first byte, which claims 0xFF).
  std::vector<uint8_t> expected = kConfigHeader;
  if (std::string(c.description).find("desc=long") != std::string::npos) expected[0] = 0xFF;
  // Both bounds are needed: LongRoom255 copies 46 bytes but only the 9 header bytes are known
  // here, while Room4 copies fewer than the header holds.
  for (uint32_t i = 0; i < c.copied && i < expected.size(); ++i) {
    EXPECT_EQ(buffer[i], expected[i]) << "byte " << i;
  }
  // For LongRoom300 this walks bytes 46 to 315. The ASSERT stops at the first changed byte instead
  // of reporting each one.
  for (size_t i = c.copied; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written past the copy";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ConfigDescriptor,
    testing::Values(DescriptorCase{"Room0Closed", "loopback", false, 0, 0},
                    DescriptorCase{"Room4Closed", "loopback", false, 4, 4},
                    DescriptorCase{"Room9Closed", "loopback", false, 9, 9},
                    DescriptorCase{"Room64Closed", "loopback", false, 64, 9},
                    DescriptorCase{"Room0Open", "loopback", true, 0, 0},
                    DescriptorCase{"Room4Open", "loopback", true, 4, 4},
                    DescriptorCase{"Room9Open", "loopback", true, 9, 9},
                    DescriptorCase{"Room64Open", "sourcesink", true, 64, 9},
                    // bLength 0xFF on a 46-byte descriptor: never past what was sent.
                    DescriptorCase{"LongRoom20", "loopback:desc=long", false, 20, 20},
                    DescriptorCase{"LongRoom46", "loopback:desc=long", false, 46, 46},
                    DescriptorCase{"LongRoom255", "loopback:desc=long", false, 255, 46},
                    DescriptorCase{"LongRoom300", "loopback:desc=long", false, 300, 46},
                    // Four bytes sent of a 9-byte header.
                    DescriptorCase{"ShortRoom64", "loopback:desc=short", false, 64, 4},
                    DescriptorCase{"ShortRoom2", "loopback:desc=short", false, 2, 2}),
    [](const testing::TestParamInfo<DescriptorCase> &p) { return std::string(p.param.name); });

TEST_F(Queries, ConfigDescriptorWorksAfterCloseAndFailsForAbsentOrFailingDevices) {
  uint32_t location = LoadAndOpen("loopback");
  api_.CloseDevice(location);
  std::vector<uint8_t> buffer(64, 0xEE);
  uint32_t count = 64;
  EXPECT_EQ(api_.GetConfigDscr(location, buffer.data(), &count), 1u);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 9), kConfigHeader);

  // Filled afresh so that the checks after the two failing calls, one for an unlisted location and
  // one for a platform error, prove that neither wrote to the buffer or the count.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  count = 64;
  EXPECT_EQ(api_.GetConfigDscr(location + 0x100000, buffer.data(), &count), 0u);
  UsbSimFail("GetConfigurationDescriptorPtr", kIOReturnError, 1);
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.GetConfigDscr(location, buffer.data(), &count); }), "");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
  // A device without a configuration has no descriptor to give.
  uint32_t none = Plug("loopback:config=none");
  // The device was plugged after the load, so the loop has to run for the library to list it.
  // Otherwise the 0 below could just mean an unknown location.
  RunLoop();
  EXPECT_EQ(api_.GetConfigDscr(none, buffer.data(), &count), 0u);
  EXPECT_EQ(count, 64u);
}

TEST_F(Queries, DeviceDescriptorIsNeverProvidedAndTouchesNothing) {
  uint32_t location = Plug("loopback");
  Load();
  std::vector<uint8_t> buffer(64, 0xEE);
  uint32_t count = 64;
  EXPECT_EQ(api_.GetDeviceDscr(location, buffer.data(), &count), 0u);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  EXPECT_EQ(api_.GetDeviceDscr(location, buffer.data(), &count), 0u);
  // Null pointers are passed on purpose: the call must return 0 without reading or writing through
  // them.
  EXPECT_EQ(api_.GetDeviceDscr(0, nullptr, nullptr), 0u);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
}

// The vendor ID fills the high 16 bits and the product ID the low 16: vid=2E4D changes 0x5A176C2B
// to 0x2E4D6C2B.
struct IdCase {
  const char *description;
  uint32_t id;
};

std::ostream &operator<<(std::ostream &os, const IdCase &c) { return os << c.description; }

class UsbId : public XferHost, public testing::WithParamInterface<IdCase> {};

TEST_P(UsbId, IsVendorAndProductOfAnOpenDeviceOnly) {
  uint32_t location = Plug(GetParam().description);
  Load();
  EXPECT_EQ(api_.GetUsbID(location), 0u) << "not open";
  ASSERT_EQ(api_.OpenDevice(location), 0);
  EXPECT_EQ(api_.GetUsbID(location), GetParam().id);
  // Asked while a device is open, so a lookup that ignored the location would return that device's
  // ID.
  EXPECT_EQ(api_.GetUsbID(location + 0x100000), 0u);
  api_.CloseDevice(location);
  EXPECT_EQ(api_.GetUsbID(location), 0u) << "closed";
}

// No name generator here, so the cases are numbered; the descriptions hold ':' and '=', which test
// names may not contain.
INSTANTIATE_TEST_SUITE_P(Devices, UsbId,
                         testing::Values(IdCase{"loopback", 0x5A176C2Bu},
                                         IdCase{"sourcesink:vid=2E4D", 0x2E4D6C2Bu},
                                         IdCase{"trio:vid=2e4d", 0x2E4D6C2Bu}));

TEST_F(Queries, UsbIdIsZeroWhenEitherIdCannotBeRead) {
  uint32_t location = LoadAndOpen("loopback");
  for (const char *operation : {"GetDeviceVendor", "GetDeviceProduct"}) {
    UsbSimFail(operation, kIOReturnNotResponding, 1);
    uint32_t id = 1;
    EXPECT_EQ(Captured([&] { id = api_.GetUsbID(location); }), "") << operation;
    // The whole ID must be 0, not the half that could be read, such as 0x5A170000 when only the
    // product fails.
    EXPECT_EQ(id, 0u) << operation;
    // The fault was armed for one call, so this one reads both IDs again and shows that the device
    // stayed open.
    EXPECT_EQ(api_.GetUsbID(location), 0x5A176C2Bu) << operation;
  }
}

TEST_F(Queries, ResetDeviceNeedsAnOpenDeviceAndLeavesItOpenAsItWas) {
  uint32_t location = Plug("loopback");
  Load();
  EXPECT_EQ(api_.ResetDevice(location), 0u) << "not open";
  EXPECT_EQ(api_.ResetDevice(location + 0x100000), 0u);
  ASSERT_EQ(api_.OpenDevice(location), 0);
  // A read timeout of 0 differs from the untimed reads of a fresh open. If the reset lost it, the
  // read of the empty loopback below would wait instead of returning.
  ASSERT_EQ(api_.SetTimeout(location, 1000, 0), 1u);
  ASSERT_EQ(api_.SetBufDownload(location, 1), 1u);
  EXPECT_EQ(api_.ResetDevice(location), 1u);
  // Still open with its mode and timeouts: a read of the empty loopback returns
  // at once (read timeout 0), and buffered download is still on.
  EXPECT_EQ(api_.GetUsbID(location), 0x5A176C2Bu);
  // 0 means an empty queue with the mode on; with the mode off the query would give kNone.
  EXPECT_EQ(api_.QueryBufDownload(location), 0u);
  EXPECT_TRUE(Read(location, 64).empty());
  EXPECT_EQ(Put(location, Stream(0, 100)), 100u);
  // Only the first 64 of the 100 bytes go out at once. The other 36 are sent from the write's
  // completion on the run loop, which must run first because the read below does not wait.
  for (int i = 0; i < 8; ++i) Iterate(1);
  EXPECT_EQ(Read(location, 1000), Stream(0, 100));
  api_.CloseDevice(location);
  EXPECT_EQ(api_.ResetDevice(location), 0u) << "closed";
}

TEST_F(Queries, ResetDeviceReportsAFailedReset) {
  uint32_t location = LoadAndOpen("loopback");
  UsbSimFail("ResetDevice", kIOReturnNotResponding, 1);
  uint32_t result = 2;
  EXPECT_EQ(Captured([&] { result = api_.ResetDevice(location); }), "");
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(api_.GetUsbID(location), 0x5A176C2Bu) << "a failed reset closed the device";
  // The armed failure is used up, so the same open device can be reset without being reopened.
  EXPECT_EQ(api_.ResetDevice(location), 1u);
}

}  // namespace
}  // namespace brelk::test
