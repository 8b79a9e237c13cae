// Shows the Ethernet interface's addresses now and at power-up, and whether
// it uses DHCP.
#include <cstdio>

#include "QVD_Utilities.h"

// Reads the address registers and the DHCP flags in two batches, checks each batch before going
// on, and prints only after both have succeeded. The registers are split by how they are shown:
// addresses are converted to dotted text, flags are printed as plain numbers.
int main() {
  enum { NUM_IP_REGISTERS = 6, NUM_ENABLE_REGISTERS = 2 };
  const char* ipNames[NUM_IP_REGISTERS] = {
      "ETHERNET_IP",         "ETHERNET_SUBNET",         "ETHERNET_GATEWAY",
      "ETHERNET_IP_DEFAULT", "ETHERNET_SUBNET_DEFAULT", "ETHERNET_GATEWAY_DEFAULT"};
  const char* enableNames[NUM_ENABLE_REGISTERS] = {"ETHERNET_DHCP_ENABLE",
                                                   "ETHERNET_DHCP_ENABLE_DEFAULT"};
  double ipValues[NUM_IP_REGISTERS] = {0};
  double enableValues[NUM_ENABLE_REGISTERS] = {0};
  char ipText[QVD_IPv4_STRING_SIZE];
  int errorAddress = NO_ERROR_ADDRESS;
  int err;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);

  err = QVD_multi_read_by_name(handle, NUM_IP_REGISTERS, ipNames, ipValues, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_name - IP registers");

  // The same error address again: a failure here names its own register.
  err = QVD_multi_read_by_name(handle, NUM_ENABLE_REGISTERS, enableNames, enableValues,
                               &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_name - Enable registers");

  printf("\nEthernet configurations:\n");
  for (int i = 0; i < NUM_IP_REGISTERS; i++) {
    // The step through long long keeps a negative value defined: -1.0 becomes 4294967295, while
    // casting a negative double straight to unsigned is undefined. ipText is reused, so each
    // address is printed before the next conversion.
    err = QVD_NumberToIP((unsigned int)(long long)ipValues[i], ipText);
    CheckOrDie(err, "QVD_NumberToIP");
    printf("    %s : %s\n", ipNames[i], ipText);
  }
  for (int i = 0; i < NUM_ENABLE_REGISTERS; i++) {
    printf("    %s : %f\n", enableNames[i], enableValues[i]);
  }

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
