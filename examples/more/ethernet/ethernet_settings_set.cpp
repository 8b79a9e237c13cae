// Sets the Ethernet interface's power-up addresses, with DHCP enabled: the
// static block is what the interface falls back to without a lease.
#include <cstdio>

#include "QVD_Utilities.h"

// Turns the address texts into numbers, then writes them and the DHCP flag in a single batch call.
// Names and values are matched by index, so both arrays must keep the same order.
int main() {
  enum { NUM_ADDRESSES = 3, NUM_FRAMES = 4 };
  const char* names[NUM_FRAMES] = {"ETHERNET_IP_DEFAULT", "ETHERNET_SUBNET_DEFAULT",
                                   "ETHERNET_GATEWAY_DEFAULT", "ETHERNET_DHCP_ENABLE_DEFAULT"};
  const char* texts[NUM_ADDRESSES] = {"192.168.1.207", "255.255.255.0", "192.168.1.1"};
  // The loop below fills the first three entries; the last is already the DHCP flag.
  double values[NUM_FRAMES] = {0.0, 0.0, 0.0, 1.0};
  int errorAddress = NO_ERROR_ADDRESS;
  int err;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  for (int i = 0; i < NUM_ADDRESSES; i++) {
    unsigned int number = 0;
    err = QVD_IPToNumber(texts[i], &number);
    CheckOrDie(err, "QVD_IPToNumber - %s", texts[i]);
    // A double holds any 32-bit number exactly, so no address bits are lost.
    values[i] = (double)number;
  }

  err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name");

  printf("\nSet Ethernet configurations:\n");
  for (int i = 0; i < NUM_ADDRESSES; i++) {
    printf("    %s : %s\n", names[i], texts[i]);
  }
  // Index NUM_ADDRESSES is 3, the DHCP entry behind the addresses.
  printf("    %s : %f\n", names[NUM_ADDRESSES], values[NUM_ADDRESSES]);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
