/*
 * Drives ports from OpenPort over pseudo-terminals: the port under test holds the slave side, and
 * the test plays the device on the master side. The tests cover the line settings, the exclusive
 * claim, the input reset and the ways a read can end, which are data, Close, a hang-up or a wait
 * that runs out. Where a port is closed or refused, the count of open descriptors is compared with
 * the one taken before opening.
 */
#include "pkg/terminal/tty/serial.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <future>

#include "tests/support/sysfs_fixture.hpp"
#include "tests/terminal/tty/fd_count.hpp"

namespace tarsel::terminal::tty {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyPair;

// Makes a single Read of at most 64 bytes. Read blocks while there is no input, so callers write
// to the master first. A failed read is reported and gives an empty string.
std::string ReadSome(Port& port) {
  std::array<char, 64> buffer{};
  auto n = port.Read(buffer);
  EXPECT_TRUE(n.ok()) << n.error().Message();
  return n.ok() ? std::string(buffer.data(), *n) : "";
}

TEST(SerialPort, OpensRawAt9600EightNoneOne) {
  PtyPair pty;
  auto port = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(port.ok()) << port.error().Message();
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.MasterFd(), &t), 0);  // the master reports the slave's settings
  EXPECT_EQ(::cfgetispeed(&t), B9600);
  EXPECT_EQ(::cfgetospeed(&t), B9600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  // With these two values a read waits for at least one byte and no timer cuts it short.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(SerialPort, ClaimsThePortUntilClosed) {
  PtyPair pty;
  auto port = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(port.ok());
  int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Exclusive mode refuses further opens with EBUSY except to a privileged process. Run as root,
  // the open succeeds and the flag itself is queried instead.
  if (other < 0) {
    EXPECT_EQ(errno, EBUSY);  // refused to anyone but the administrator
  } else {
    int exclusive = 0;
    EXPECT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    ::close(other);
  }
  ASSERT_TRUE((*port)->Close().ok());
  other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0) << "released after Close";
  // Starts at the opposite of the expected value, so a query that stored nothing could not pass.
  int exclusive = 1;
  EXPECT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ::close(other);
}

TEST(SerialPort, CarriageReturnsPassUntranslated) {
  PtyPair pty;
  auto port = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(port.ok());
  // With ICRNL on, carriage returns would arrive as newlines; with IXON on, the flow control
  // characters 0x11 and 0x13 would be swallowed.
  pty.Write("A\r\r\n\x11\x13");
  EXPECT_EQ(ReadSome(**port), "A\r\r\n\x11\x13");
}

TEST(SerialPort, ResetDropsWhatWasNotRead) {
  PtyPair pty;
  auto port = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(port.ok());
  pty.Write("stale\r");
  ASSERT_TRUE((*port)->ResetInputBuffer().ok());
  pty.Write("fresh\r");
  EXPECT_EQ(ReadSome(**port), "fresh\r");
}

TEST(SerialPort, CloseWakesABlockedReadAndFreesEverything) {
  PtyPair pty;
  int before = OpenFdCount();
  auto opened = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(opened.ok());
  PortPtr port = *opened;
  // The lambda copies the shared pointer, so the port stays alive for as long as the reading
  // thread uses it.
  auto reading = std::async(std::launch::async, [port] {
    std::array<char, 16> buffer{};
    return port->Read(buffer);
  });
  // Closing wakes the read whether it already waits or is about to.
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(port->Close().ok());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto n = reading.get();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(helvox::Is(n.error(), ErrPortClosed));
  // The port object still exists here, so its descriptors were released by Close and not by the
  // destructor.
  EXPECT_EQ(OpenFdCount(), before);

  std::array<char, 4> buffer{};
  EXPECT_TRUE(helvox::Is(port->Read(buffer).error(), ErrPortClosed));
  EXPECT_TRUE(helvox::Is(port->ResetInputBuffer(), ErrPortClosed));
  EXPECT_TRUE(port->Close().ok());
}

TEST(SerialPort, HangUpEndsARead) {
  PtyPair pty;
  auto opened = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(opened.ok());
  PortPtr port = *opened;
  auto reading = std::async(std::launch::async, [port] {
    std::array<char, 16> buffer{};
    return port->Read(buffer);
  });
  // Does not wait for the read to start: whether it already blocks or begins after the hang-up, it
  // must end with ErrPortClosed.
  pty.CloseMaster();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto n = reading.get();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(helvox::Is(n.error(), ErrPortClosed));
}

TEST(SerialPort, RefusesWhatItCannotSet) {
  PtyPair pty;
  Mode odd;
  // termios offers a fixed set of speeds, and 12345 is not among them. The refusal must also leave
  // no descriptor open.
  odd.baud_rate = 12345;
  int before = OpenFdCount();
  auto port = OpenPort(pty.SlavePath(), odd);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "unsupported baud rate 12345");
  EXPECT_EQ(OpenFdCount(), before);
}

}  // namespace
}  // namespace tarsel::terminal::tty

namespace tarsel::terminal::tty {
namespace {

TEST(SerialPort, ReadForGivesUpAfterItsWaitAndStillReadsWhatComesLater) {
  PtyPair pty;
  auto port = OpenPort(pty.SlavePath(), Mode{});
  ASSERT_TRUE(port.ok()) << port.error().Message();
  std::array<char, 64> buffer{};
  auto start = std::chrono::steady_clock::now();
  // Running out of time is told apart from a closed port: ErrNothingYet leaves the port usable, as
  // the next read shows.
  auto nothing = (*port)->ReadFor(buffer, 50ms);
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(helvox::Is(nothing.error(), ErrNothingYet)) << nothing.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  pty.Write("CODE\r");
  // The wait is only an upper limit; input that is already there ends it early.
  auto n = (*port)->ReadFor(buffer, 5000ms);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(buffer.data(), *n), "CODE\r");

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that Close succeeded.
  ASSERT_FALSE((*port)->Close());
  EXPECT_TRUE(helvox::Is((*port)->ReadFor(buffer, 50ms).error(), ErrPortClosed));
}

}  // namespace
}  // namespace tarsel::terminal::tty
