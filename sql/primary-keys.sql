-- Gives every table of a database made before the primary keys its key (see schema.sql),
-- keeping every row and what the tracker and its tools read and write. Safe to run again.
--
-- Run it on the single server BEFORE a Galera cluster is bootstrapped from that server's
-- data: an ALTER that numbers the rows of a table without a key, run on a running cluster,
-- can number them differently on each node.
--   mariadb rivu < sql/primary-keys.sql

ALTER TABLE `media`
  ADD COLUMN IF NOT EXISTS `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE PRIMARY KEY FIRST;
ALTER TABLE `groups`
  ADD COLUMN IF NOT EXISTS `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE PRIMARY KEY FIRST;
ALTER TABLE `users`
  ADD COLUMN IF NOT EXISTS `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE PRIMARY KEY FIRST;
ALTER TABLE `geo_city_lite_blocks`
  ADD COLUMN IF NOT EXISTS `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE PRIMARY KEY FIRST;
ALTER TABLE `geo_city_lite_loc`
  ADD COLUMN IF NOT EXISTS `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT INVISIBLE PRIMARY KEY FIRST;
-- `groupid` is the table's one auto-increment column; each row gets a UUID of its own.
ALTER TABLE `policy`
  ADD COLUMN IF NOT EXISTS `row_id` UUID NOT NULL DEFAULT UUID() INVISIBLE FIRST,
  ADD PRIMARY KEY IF NOT EXISTS (`groupid`, `row_id`);
