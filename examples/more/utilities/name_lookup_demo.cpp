// Looks register names up as Modbus addresses and data types, and a named
// constant as its value and back. Needs no device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QVD_Utilities.h"

// The buffer size leaves room for 19 characters and a terminator; the longest name copied into
// one, FIRMWARE_VERSION, has 16.
enum { NUM_NAMES = 2, NAME_BUFFER_SIZE = 20 };

// Lists the results before looking at err, so a failed lookup still shows what was stored for each
// name. The error is only printed, which lets the program carry on after the example that is meant
// to fail.
static void PrintLookup(const char* const* names, const int* addresses, const int* types, int err) {
  for (int i = 0; i < NUM_NAMES; i++) {
    printf("%s - address: %d, type: %d\n", names[i], addresses[i], types[i]);
  }
  // Three blanks, so that the checker's line sits indented under the listing.
  PrintIfError(err, "   ");
}

static void LookUpStaticNames(void) {
  int err;
  int addresses[NUM_NAMES];
  int types[NUM_NAMES];
  const char* goodNames[NUM_NAMES] = {"DAC0", "SERIAL_NUMBER"};
  const char* badNames[NUM_NAMES] = {"NOT_A_VALID_REGISTER_NAME", "SERIAL_NUMBER"};

  printf("Example that should work:\n");
  err = QVD_NamesToAddresses(NUM_NAMES, goodNames, addresses, types);
  PrintLookup(goodNames, addresses, types, err);

  printf("\n");
  printf(
      "Example where the first name fails, so the first address becomes equal to "
      "QVD_INVALID_NAME_ADDRESS:\n");
  // Reuses the arrays of the first example. SERIAL_NUMBER stays in the list to show a valid name
  // next to a bad one.
  err = QVD_NamesToAddresses(NUM_NAMES, badNames, addresses, types);
  PrintLookup(badNames, addresses, types, err);
}

// Allocation failures end the program: there is nothing useful left to show.
static void* AllocateOrExit(size_t size) {
  // The zero fill matters to LookUpAllocatedNames, whose string copies rely on the last byte of
  // each buffer already being zero.
  void* block = calloc(1, size);
  if (block == NULL) {
    printf("Out of memory\n");
    exit(EXIT_FAILURE);
  }
  return block;
}

static void LookUpAllocatedNames(void) {
  int err;

  printf("\n");
  printf("Example of dynamically allocated strings example:\n");

  char** names = (char**)AllocateOrExit(NUM_NAMES * sizeof(char*));
  names[0] = (char*)AllocateOrExit(NAME_BUFFER_SIZE);
  names[1] = (char*)AllocateOrExit(NAME_BUFFER_SIZE);
  int* addresses = (int*)AllocateOrExit(NUM_NAMES * sizeof(int));
  int* types = (int*)AllocateOrExit(NUM_NAMES * sizeof(int));
  // One less than the buffer, so the zero fill keeps the terminator.
  strncpy(names[0], "DAC1", NAME_BUFFER_SIZE - 1);
  strncpy(names[1], "FIRMWARE_VERSION", NAME_BUFFER_SIZE - 1);
  err = QVD_NamesToAddresses(NUM_NAMES, names, addresses, types);
  PrintLookup(names, addresses, types, err);

  free(types);
  free(addresses);
  // The strings are freed before the array that holds the only pointers to them.
  free(names[0]);
  free(names[1]);
  free(names);
}

// Looks up a value by name and then a name by value within one scope. Unlike the register
// examples, a failure here goes to CheckOrDie.
static void LookUpConstant(void) {
  int err;
  const char* scope = "WIFI_STATUS";
  // Serves as input to the first lookup and as output of the second. The second call gets no
  // length, so the array has the library's maximum name size.
  char constantName[QVD_MAX_NAME_SIZE];
  double constantValue = 0.0;
  const double valueToName = 2901.0;

  printf("\n");
  printf("Example of QVD_LookupConstantValue and QVD_LookupConstantName:\n");

  snprintf(constantName, sizeof(constantName), "%s", "ASSOCIATED");
  err = QVD_LookupConstantValue(scope, constantName, &constantValue);
  CheckOrDie(err, "QVD_LookupConstantValue(%s, %s, ...)", scope, constantName);
  printf("Scope: %s, ConstantName: %s  =>  ConstantValue: %.00f\n", scope, constantName,
         constantValue);

  // Looks up valueToName rather than the value just found, so the two lookups are independent. The
  // result overwrites the name used above, which has been printed by then.
  err = QVD_LookupConstantName(scope, valueToName, constantName);
  CheckOrDie(err, "QVD_LookupConstantName(%s, %f, ...)", scope, valueToName);
  printf("Scope: %s, ConstantValue: %.00f  =>  ConstantName: %s\n", scope, valueToName,
         constantName);
}

int main() {
  LookUpStaticNames();
  LookUpAllocatedNames();
  LookUpConstant();

  WaitForEnter();
  return 0;
}
