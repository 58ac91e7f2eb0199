/* kel-link's driver: the stages in order.  */
#include <stdlib.h>
#include <string.h>

#include "kel-link.h"

link_state g_link;
const char *program = "kel-link";

int main(int argc, char **argv) {
  link_state *s = &g_link;
  if (!parse_options(s, argc, argv)) return 1;
  install_callbacks(s);
  bool ok = create_output(s) && enter_requested_symbols(s) && add_inputs(s);
  if (ok) {
    if (s->output->target->flavour == kel_flavour_elf)
      ok = elf_link(s);
    else if (pe_output(s))
      ok = pe_link(s);
    else
      ok = link_once_and_commons(s) && size_dynamic_sections(s) &&
           place_sections(s);
  }
  if (ok && !s->failed)
    ok = final_link_and_close(s);
  else
    abandon_output(s);
  if (ok && s->failed) {
    /* The link finished, but an error was reported: the output was not
       written.  */
    ok = false;
  }
  close_inputs(s);
  kel_section_already_linked_table_free();
  elf_link_done();
  pe_link_done(s);
  free_scripts(s);
  free(s->rpath);
  if (s->why != NULL && s->why != stdout) fclose(s->why);
  return ok ? 0 : 1;
}
