/* The member walk the clients that list archives share: the name a member
   is listed under, the checks for an archive cut short, and the step from
   one member to the next with its errors reported.  Uses only the public
   headers; each client includes it once.  */
#ifndef KEL_EXAMPLES_COMMON_MEMBERS_H
#define KEL_EXAMPLES_COMMON_MEMBERS_H

#include <stdint.h>
#include <stdio.h>

#include <kel.h>
#include <kel/archive.h>

/* The name a member is listed under: its name in the archive, else the
   name it was opened with.  */
static const char *member_name(kel *member) {
  if (member->member_data != NULL && member->member_data->name != NULL)
    return member->member_data->name;
  return member->filename != NULL ? member->filename : "";
}

/* Whether MEMBER's data, as its header gives its size, reaches past the end
   of ARCHIVE's file: the archive was cut short.  Members of thin archives
   are files of their own.  */
static int cut_short(kel *archive, kel *member) {
  if (archive->thin_archive || archive->container != NULL ||
      member->member_data == NULL)
    return 0;
  const uint64_t size = kel_get_size(archive);
  return size != 0 && member->data_start + member->member_data->data_size > size;
}

/* Whether the member walk of ARCHIVE ended early: bytes that hold no
   member follow LAST, the last member it found (a member header cut short,
   or other damage), or it found none while the symbol map names members.  */
static int bytes_after_last(kel *archive, kel *last) {
  if (last == NULL) {
    kel_map_symbol *mapent = NULL;
    return archive->has_symbol_map && kel_get_next_mapent(archive, -1, &mapent) >= 0;
  }
  if (archive->thin_archive || archive->container != NULL ||
      last->member_data == NULL)
    return 0;
  const uint64_t size = kel_get_size(archive);
  uint64_t end = last->data_start + last->member_data->data_size;
  end += end & 1;
  return size != 0 && end < size;
}

/* The member of ARCHIVE (named NAME in messages) after PREV, or the first
   when PREV is null; PREV is closed once the next one is open, so memory
   stays bounded by one member.  Null at the end of the walk, and then
   *STATUS is 1 where the walk failed: a member list that loops, bytes
   after the last member, or an error reading the next member, each
   reported as "PROGRAM: NAME: reason".  */
static kel *next_member(const char *program, kel *archive, const char *name,
                        kel *prev, int *status) {
  kel_set_error(kel_error_none);
  kel *member = kel_openr_next_archived_file(archive, prev);
  const kel_error err = kel_get_error();
  if (member != NULL && member == prev) {
    /* A member that names itself as its successor would never end.  */
    fprintf(stderr, "%s: %s: member list loops\n", program, name);
    *status = 1;
    return NULL;
  }
  if (member == NULL && err == kel_error_no_more_archived_files &&
      bytes_after_last(archive, prev)) {
    fprintf(stderr, "%s: %s: %s\n", program, name,
            kel_errmsg(kel_error_malformed_archive));
    *status = 1;
  }
  if (prev != NULL) kel_close(prev);
  if (member == NULL && err != kel_error_no_more_archived_files) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(err));
    *status = 1;
  }
  return member;
}

#endif /* KEL_EXAMPLES_COMMON_MEMBERS_H */
