// A program that only stays alive, so a test can hold its executable file in
// use. It ends by itself after a minute, in case its test could not end it.
#include <windows.h>

int wmain() {
  ::Sleep(60000);
  return 0;
}
