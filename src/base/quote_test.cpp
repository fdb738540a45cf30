// Tests of this piece are added as it is built.
