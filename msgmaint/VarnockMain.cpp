// varnock: rebuilds the personal-mail folder from the message bases.
#include "msgmaint/PersonalMailIndex.h"

int main() { return msgmaint::VarnockRun(); }
