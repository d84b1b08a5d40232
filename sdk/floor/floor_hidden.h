/* What each of the floor's replacements is: hidden, so that a module binds
   only its own calls to it and shows it to no other module. */
#ifndef KBX_SDK_FLOOR_FLOOR_HIDDEN_H_
#define KBX_SDK_FLOOR_FLOOR_HIDDEN_H_

#define KBX_FLOOR_HIDDEN __attribute__((visibility("hidden")))

#endif /* KBX_SDK_FLOOR_FLOOR_HIDDEN_H_ */
